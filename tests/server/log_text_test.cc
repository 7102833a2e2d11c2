// LogText: what a log line shows of a text that came with a request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/log_text.h"

namespace kdx::testing {
namespace {

// Runs LogText over a table of texts and compares what it shows with the exact expected string,
// then checks the length and the bytes of each result. The last call takes a huge text with the
// default limit.
TEST(LogText, EscapesEveryUnprintableByteAndCutsWithoutSplittingAnEscape) {
  struct Case {
    const char* name;
    std::string text;
    size_t max;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"printable text stays", "GetTableNames", 64, "GetTableNames"},
      {"a line break cannot start a line",
       "CheckConnection\n2026-01-01 [info] forged", 64,
       "CheckConnection\\x0a2026-01-01 [info] forged"},
      {"CR, NUL, ESC, DEL", std::string("a\rb\0c\x1b[31md\x7f", 12), 64,
       "a\\x0db\\x00c\\x1b[31md\\x7f"},
      {"escaped text is shown as it is", "a\\x0ab", 64, "a\\x0ab"},
      {"bytes of UTF-8 are escaped", "caf\xc3\xa9", 64, "caf\\xc3\\xa9"},
      {"cut at the limit, marked", std::string(100, 'x'), 64, std::string(64, 'x') + "..."},
      {"exactly the limit is not cut", std::string(64, 'x'), 64, std::string(64, 'x')},
      {"an escape that does not fit is left out whole", std::string(62, 'x') + "\n", 64,
       std::string(62, 'x') + "..."},
      {"empty", "", 64, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = server::LogText(c.text, c.max);
    EXPECT_EQ(shown, c.shown);
    // The limit counts the characters shown, and the mark comes on top: 100 letters cut at 64 give
    // 64 + 3 = 67.
    EXPECT_LE(shown.size(), c.max + 3);
    // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
    EXPECT_EQ(shown.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
  }
  // A name of 50 MB costs a line of the limit's length.
  EXPECT_EQ(server::LogText(std::string(50u << 20, '\n')).size(), 67u);
}

}  // namespace
}  // namespace kdx::testing
