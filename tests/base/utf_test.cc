// UTF-8 <-> UTF-16: ill-formed input becomes U+FFFD, one per maximal ill-formed subpart
// (the Unicode "best practice" for substitution), and conversion goes on after it.
#include "base/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace kdx::base {
namespace {

using namespace std::string_literals;

// A sequence is cut at the first byte that cannot continue it. E2 82 is a valid start of a
// three-byte character, so with z after it the two bytes give one U+FFFD. 80 can never follow E0,
// so in E0 80 AF the lead byte stands alone and the two continuation bytes are ill-formed in turn,
// which gives three.
TEST(Utf, IllFormedUtf8BecomesOneReplacementPerMaximalSubpart) {
  const struct {
    const char* name;
    std::string in;
    std::u16string out;
  } cases[] = {
      {"lone continuation", "a\x80z", u"a\uFFFDz"},
      {"two continuations", "\x80\xBF", u"\uFFFD\uFFFD"},
      {"C0 and C1 are never lead bytes", "\xC0\xAF\xC1\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"F5 to FF are never lead bytes", "\xF5\xFE\xFF", u"\uFFFD\uFFFD\uFFFD"},
      {"truncated two-byte at end", "a\xC3", u"a\uFFFD"},
      {"truncated three-byte, one subpart", "\xE2\x82z", u"\uFFFDz"},
      {"truncated four-byte, one subpart", "\xF0\x9F\x98z", u"\uFFFDz"},
      {"overlong three-byte (E0 80..9F)", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong four-byte (F0 80..8F)", "\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate (ED A0..BF)", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF (F4 90..)", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead byte followed by a lead byte", "\xC3\xC3\xA9", u"\uFFFD\u00E9"},
      {"lead byte followed by ASCII",
       "\xE2"
       "A",
       u"\uFFFDA"},
      {"well-formed around ill-formed", "\xC3\xA9\xFF\xF0\x9F\x98\x80", u"\u00E9\uFFFD\U0001F600"},
      {"embedded NUL is a character", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.in), c.out);
  }
}

// The text begins with U+0000, so the s suffix is needed: it takes the length from the literal,
// where a plain pointer would end the string at once.
TEST(Utf, WellFormedTextRoundTripsAtEveryEncodedLength) {
  // The first and last code point of each UTF-8 length, and both ends of the surrogate gap.
  const std::u16string text =
      u"\x0000\x007F\x0080\x07FF\x0800\xD7FF\xE000\xFFFD\xFFFF\U00010000\U0010FFFF"s;
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
  // Fixed bytes pin the encoding itself, since a round trip would also pass if both directions
  // shared the same mistake.
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

// EF BF BD is U+FFFD in UTF-8. In the last row the first D83D is replaced alone and the second
// still pairs with DE00, giving U+1F600.
TEST(Utf, UnpairedSurrogatesBecomeReplacements) {
  const struct {
    const char* name;
    std::u16string in;
    std::string out;
  } cases[] = {
      {"high at end", u"a\xD83D", "a\xEF\xBF\xBD"},
      {"high before non-surrogate", u"\xD83Dz", "\xEF\xBF\xBDz"},
      {"low alone", u"\xDE00z", "\xEF\xBF\xBDz"},
      {"low then high", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs then a low", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16ToUtf8(c.in), c.out);
  }
}

}  // namespace
}  // namespace kdx::base
