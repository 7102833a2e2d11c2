// ServerException's SQLSTATE: the constructor without it behaves as before (no state), the
// one with it carries it without changing the text.
#include <gtest/gtest.h>

#include "kdx/exception.h"

namespace kdx {
namespace {

TEST(ServerException, CarriesAnSqlStateOnlyWhenGivenOne) {
  const ServerException plain("EDatabaseError", "no such table: t");
  const ServerException coded("EDatabaseError", "no such table: t", "42P01");
  for (const ServerException* e : {&plain, &coded}) {
    EXPECT_STREQ(e->what(), "An exception was raised on the server: no such table: t");
    EXPECT_EQ(e->ClassName(), "EDatabaseError");
    EXPECT_EQ(e->ServerMessage(), "no such table: t");
  }
  EXPECT_EQ(plain.SqlState(), "");
  EXPECT_EQ(coded.SqlState(), "42P01");
  const ServerException copy = coded;  // copies keep it
  EXPECT_EQ(copy.SqlState(), "42P01");
}

}  // namespace
}  // namespace kdx
