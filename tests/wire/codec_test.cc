#include "wire/codec.h"
#include <gtest/gtest.h>
TEST(Codec, Smoke) { std::string b; kdx::wire::Writer w(b); w.String("x"); kdx::wire::Reader r(b); EXPECT_EQ(r.String(), "x"); }
