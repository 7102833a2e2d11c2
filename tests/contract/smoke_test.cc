/*
 * Checks that operation entry 23 names its second parameter ErrorMsg, counting from zero.
 */
#include "contract/KDXDataServerLib_Intf.h"
#include <gtest/gtest.h>
TEST(Contract, Count) { EXPECT_EQ(kdx::contract::kOperations[23].params[1].name, "ErrorMsg"); }
