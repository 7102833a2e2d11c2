// Value codec and message header: round trips, counts at and past their bounds, and
// malformed input rejected with kdx::DecodeException naming what was being read.
#include "wire/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kdx/exception.h"
#include "wire/message.h"

namespace kdx::wire {
namespace {

using ::testing::HasSubstr;

// Narrows each int to one byte, so 0xFF becomes the single byte FF and Bytes({1, 0}) is a two-byte
// string. Building from a list keeps zero bytes, at which a string made from a plain literal would
// end.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Runs `fn` and returns the DecodeException text, or "" (and a test failure) if none.
std::string DecodeError(const std::function<void()>& fn) {
  // Handlers are tried in order, so the specific DecodeException has to stand before
  // std::exception. Either of the two other outcomes records a failure without stopping the test
  // and returns an empty text, which then also fails the caller's comparison with a non-empty
  // message.
  try {
    fn();
  } catch (const DecodeException& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a DecodeException: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no exception";
  return {};
}

// Values are written back to back with nothing between them, at offsets 0, 4, 8, 16, 24 and 25.
// The substr checks rely on those offsets, so adding or reordering a write shifts what follows.
TEST(Codec, ScalarsEncodeLittleEndianAndRoundTrip) {
  std::string b;
  Writer w(b);
  w.Int32(-2);
  w.UInt32(0x01020304);
  w.Int64(std::numeric_limits<int64_t>::min());
  w.Double(-0.5);
  w.Boolean(true);
  w.Boolean(false);
  // -2 is 0xFFFFFFFE in two's complement, so its low byte FE comes first; 0x01020304 comes out as
  // 04 03 02 01.
  EXPECT_EQ(b.substr(0, 8), Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(b.substr(8, 8), Bytes({0, 0, 0, 0, 0, 0, 0, 0x80}));
  // -0.5 is the IEEE 754 pattern 0xBFE0000000000000, sent low byte first like the integers.
  EXPECT_EQ(b.substr(16, 8), Bytes({0, 0, 0, 0, 0, 0, 0xE0, 0xBF}));
  EXPECT_EQ(b.substr(24), Bytes({1, 0}));

  // The bytes carry no type or name, so the reads must repeat the writes in the same order; AtEnd
  // then shows that both sides agree on the widths.
  Reader r(b);
  EXPECT_EQ(r.Int32(), -2);
  EXPECT_EQ(r.UInt32(), 0x01020304u);
  EXPECT_EQ(r.Int64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.Double(), -0.5);
  EXPECT_TRUE(r.Boolean());
  EXPECT_FALSE(r.Boolean());
  EXPECT_TRUE(r.AtEnd());
}

TEST(Codec, StringsAndBinariesRoundTrip) {
  const std::string with_nul("a\0b\xFF", 4);
  const std::u16string wide = u"\u00e9\u4e2d\xD83D\xDE00";  // includes a surrogate pair
  std::string b;
  Writer w(b);
  w.String("");
  w.String(with_nul);
  w.WideString(wide);
  w.Binary(std::nullopt);
  w.Binary(std::string());
  w.Binary(with_nul);
  // Exact bytes of the first values: empty string, 4-byte string, wide string of 4 units.
  EXPECT_EQ(b.substr(0, 12), Bytes({0, 0, 0, 0, 4, 0, 0, 0, 'a', 0, 'b', 0xFF}));
  // The count is in UTF-16 units: 4 units follow as 8 bytes, low byte first, so 0x4E2D is 2D 4E
  // and the pair is 3D D8 00 DE.
  EXPECT_EQ(b.substr(12, 12), Bytes({4, 0, 0, 0, 0xE9, 0x00, 0x2D, 0x4E, 0x3D, 0xD8, 0x00, 0xDE}));
  // A binary starts with a presence byte. A missing value is a lone 0 and an empty value is 1 plus
  // a zero count, so the two stay distinct when read back.
  EXPECT_EQ(b.substr(24), Bytes({0, 1, 0, 0, 0, 0, 1, 4, 0, 0, 0, 'a', 0, 'b', 0xFF}));

  Reader r(b);
  EXPECT_EQ(r.String(), "");
  EXPECT_EQ(r.StringView(), with_nul);
  EXPECT_EQ(r.WideString(), wide);
  EXPECT_EQ(r.Binary(), std::nullopt);
  EXPECT_EQ(r.Binary(), std::optional<std::string>(""));
  EXPECT_EQ(r.Binary(), std::optional<std::string>(with_nul));
  r.ExpectEnd();
}

TEST(Codec, EveryVariantTypeRoundTripsWithItsTypeByte) {
  struct Case {
    kdx::Variant value;
    std::string bytes;  // expected encoding
  };
  // Type bytes run from 0 to 11 in this order. Currency goes out as a signed 64-bit integer:
  // -123400 is 0xFFFFFFFFFFFE1DF8, hence F8 1D FE and then FF. 1 << 40 sets only the sixth payload
  // byte. Decimal is sent as counted text, so its trailing zeros survive.
  const std::vector<Case> cases = {
      {kdx::Variant(), Bytes({0})},
      {kdx::Variant::Null(), Bytes({1})},
      {kdx::Variant(true), Bytes({2, 1})},
      {kdx::Variant(int32_t{-1}), Bytes({3, 0xFF, 0xFF, 0xFF, 0xFF})},
      {kdx::Variant(int64_t{1} << 40), Bytes({4, 0, 0, 0, 0, 0, 1, 0, 0})},
      {kdx::Variant(1.0), Bytes({5, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {kdx::Variant::Currency(-123400), Bytes({6, 0xF8, 0x1D, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {kdx::Variant::DateTime(1000000), Bytes({7, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0})},
      {kdx::Variant("ab"), Bytes({8, 2, 0, 0, 0, 'a', 'b'})},
      {kdx::Variant(std::u16string(u"\u00e9")), Bytes({9, 1, 0, 0, 0, 0xE9, 0})},
      {kdx::Variant::Bytes(std::string("\0\1", 2)), Bytes({10, 2, 0, 0, 0, 0, 1})},
      {kdx::Variant::Decimal("-12.3400"),
       Bytes({11, 8, 0, 0, 0, '-', '1', '2', '.', '3', '4', '0', '0'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kdx::VariantTypeName(c.value.Type()));
    std::string b;
    Writer(b).Variant(c.value);
    EXPECT_EQ(b, c.bytes);
    Reader r(b);
    EXPECT_EQ(r.Variant(), c.value);
    EXPECT_TRUE(r.AtEnd());
  }
}

TEST(Codec, MalformedValuesAreRejectedWithTheirReason) {
  struct Case {
    const char* name;
    std::string bytes;
    std::function<void(Reader&)> read;
    const char* error;
  };
  // The offset reported is where the refused item starts: the boolean inside a variant is at 1,
  // after the type byte, and a binary's count is at 1, after the presence byte. The remaining
  // bytes are those behind the four-byte count, and the need is count times element size: a wide
  // count of 2 needs 4 bytes with 3 left, and Count(4) with a count of 2 needs 8 with 7 left.
  const std::vector<Case> cases = {
      {"boolean byte 2", Bytes({2}), [](Reader& r) { r.Boolean(); },
       "Malformed data: Boolean has invalid byte 2 at offset 0"},
      {"boolean byte 255", Bytes({0xFF}), [](Reader& r) { r.Boolean("vFlag"); },
       "Malformed data: vFlag has invalid byte 255 at offset 0"},
      {"variant boolean byte", Bytes({2, 7}), [](Reader& r) { r.Variant(); },
       "Malformed data: Variant has invalid byte 7 at offset 1"},
      {"presence byte 2", Bytes({2}), [](Reader& r) { r.Binary(); },
       "Malformed data: Binary has invalid byte 2 at offset 0"},
      {"variant type 12", Bytes({12}), [](Reader& r) { r.Variant(); },
       "Malformed data: Variant has unknown type byte 12 at offset 0"},
      {"variant type 255", Bytes({0xFF, 0}), [](Reader& r) { r.Variant(); },
       "Malformed data: Variant has unknown type byte 255 at offset 0"},
      {"negative string count", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), [](Reader& r) { r.String(); },
       "Malformed data: String is negative (-1) at offset 0"},
      {"most negative count", Bytes({0, 0, 0, 0x80}), [](Reader& r) { r.WideString(); },
       "Malformed data: WideString is negative (-2147483648) at offset 0"},
      {"string count past the end", Bytes({3, 0, 0, 0, 'a', 'b'}), [](Reader& r) { r.String(); },
       "Malformed data: String of 3 exceeds the remaining 2 bytes at offset 0"},
      {"wide count past the end", Bytes({2, 0, 0, 0, 'a', 0, 'b'}),
       [](Reader& r) { r.WideString(); },
       "Malformed data: WideString of 2 exceeds the remaining 3 bytes at offset 0"},
      // 2^31 - 1 elements claimed by 4 bytes: refused before anything is reserved.
      {"largest count", Bytes({0xFF, 0xFF, 0xFF, 0x7F}), [](Reader& r) { r.Count(1); },
       "Malformed data: count of 2147483647 exceeds the remaining 0 bytes at offset 0"},
      {"count times element size", Bytes({2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}),
       [](Reader& r) { r.Count(4, "BlobPointerArray"); },
       "Malformed data: BlobPointerArray of 2 exceeds the remaining 7 bytes at offset 0"},
      {"binary count past the end", Bytes({1, 5, 0, 0, 0}), [](Reader& r) { r.Binary(); },
       "Malformed data: Binary of 5 exceeds the remaining 0 bytes at offset 1"},
      {"int32 cut short", Bytes({1, 2, 3}), [](Reader& r) { r.Int32("vID"); },
       "Malformed data: vID truncated at offset 0"},
      {"double cut short", Bytes({1, 2, 3, 4, 5, 6, 7}), [](Reader& r) { r.Double(); },
       "Malformed data: Double truncated at offset 0"},
      {"empty input", "", [](Reader& r) { r.Byte(); },
       "Malformed data: byte truncated at offset 0"},
      {"trailing bytes", Bytes({0, 0, 0, 0, 9, 9}),
       [](Reader& r) {
         r.Int32();
         r.ExpectEnd("request");
       },
       "Malformed data: request has 2 trailing bytes at offset 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.bytes);
    EXPECT_EQ(DecodeError([&] { c.read(r); }), c.error);
  }
}

TEST(Codec, CountsAtTheirBounds) {
  // Exactly as many bytes as the count needs is accepted; zero is accepted on empty input.
  std::string b = Bytes({2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
  Reader r(b);
  // 2 elements of 4 bytes need 8, exactly what is left; the malformed case with 7 bytes left is
  // refused.
  EXPECT_EQ(r.Count(4), 2u);
  std::string zero = Bytes({0, 0, 0, 0});
  Reader rz(zero);
  EXPECT_EQ(rz.Count(4), 0u);
  EXPECT_TRUE(rz.AtEnd());
}

// A request as the proxy writes it: the header, then values of several types.
std::string SampleRequest() {
  // DecodeSampleRequest reads these values back in this order, so a change here needs the same
  // change there. Presence, Count and the two strings together form an optional array of strings.
  std::string b;
  Writer w(b);
  WriteMessageHeader(w, MessageKind::Request, "KDXDataservice", "ReadLargeTextField");
  w.String("demo");
  w.WideString(u"t\u00e9xt");
  w.Int32(42);
  w.Boolean(true);
  w.Variant(kdx::Variant("ref"));
  w.Variant(kdx::Variant(2.5));
  w.Binary(std::string("\x01\x02\x03", 3));
  w.Presence(true);
  w.Count(2);
  w.String("x");
  w.String("");
  return b;
}

// Returns void because ASSERT_TRUE leaves the function with a bare return. The decoded values are
// mostly discarded: what matters is whether a read throws.
void DecodeSampleRequest(std::string_view bytes) {
  Reader r(bytes);
  MessageHeader h = ReadMessageHeader(r);
  EXPECT_EQ(h.method_name, "ReadLargeTextField");
  r.String();
  r.WideString();
  r.Int32();
  r.Boolean();
  r.Variant();
  r.Variant();
  r.Binary();
  ASSERT_TRUE(r.Presence());
  // n is read once, in the loop's initializer. A string takes at least its four count bytes, so 4
  // is the smallest element size by which Count can refuse a count too large for the input.
  for (size_t i = 0, n = r.Count(4); i < n; ++i) r.String();
  r.ExpectEnd();
}

TEST(Codec, SampleRequestCutAtEveryPositionIsRejected) {
  const std::string full = SampleRequest();
  // The whole request must decode first; otherwise the rejections below would prove nothing.
  DecodeSampleRequest(full);
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE("length " + std::to_string(n));
    std::string cut = full.substr(0, n);  // its own buffer, so ASan sees any over-read
    std::string error = DecodeError([&] { DecodeSampleRequest(cut); });
    EXPECT_THAT(error, HasSubstr("Malformed data: "));
  }
  EXPECT_EQ(
      DecodeError([&] { DecodeSampleRequest(full + '\0'); }),
      "Malformed data: message has 1 trailing bytes at offset " + std::to_string(full.size()));
}

TEST(Message, HeaderBytesAndRejections) {
  std::string b;
  Writer w(b);
  WriteMessageHeader(w, MessageKind::Response, "KDXDataservice", "TestSQL");
  // Four magic bytes, version 1, kind 2 for a response, two reserved zero bytes, then the
  // interface name as a counted string: 14 is the length of "KDXDataservice".
  EXPECT_EQ(b.substr(0, 12), Bytes({'K', 'D', 'X', 'M', 1, 2, 0, 0, 14, 0, 0, 0}));
  Reader ok(b);
  MessageHeader h = ReadMessageHeader(ok);
  EXPECT_EQ(h.kind, MessageKind::Response);
  EXPECT_EQ(h.interface_name, "KDXDataservice");
  EXPECT_EQ(h.method_name, "TestSQL");
  EXPECT_TRUE(ok.AtEnd());

  struct Case {
    size_t offset;
    char value;
    const char* error;
  };
  // Here the offset is one past the refused field, since a header field has been read when it is
  // checked: the magic ends at 4, the version at 5, the kind at 6. Offsets 7 and 8 for the
  // reserved bytes show that they are read and checked one at a time.
  const std::vector<Case> cases = {
      {0, 'k', "Malformed data: message magic is not \"KDXM\" at offset 4"},
      {4, 2, "Malformed data: message version 2 is not supported at offset 5"},
      {5, 0, "Malformed data: message kind 0 is unknown at offset 6"},
      {5, 4, "Malformed data: message kind 4 is unknown at offset 6"},
      {6, 1, "Malformed data: message reserved field is not zero at offset 7"},
      {7, 1, "Malformed data: message reserved field is not zero at offset 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::string bad = b;
    bad[c.offset] = c.value;
    Reader r(bad);
    EXPECT_EQ(DecodeError([&] { ReadMessageHeader(r); }), c.error);
  }
}

TEST(Message, ExceptionAnswerRoundTrips) {
  std::string m =
      EncodeExceptionMessage("KDXDataservice", "ExecuteSQL", "EDatabaseError", "no such table: t");
  Reader r(m);
  EXPECT_EQ(ReadMessageHeader(r).kind, MessageKind::Exception);
  ExceptionBody body = ReadExceptionBody(r);
  EXPECT_EQ(body.class_name, "EDatabaseError");
  EXPECT_EQ(body.text, "no such table: t");

  // A message without the third string gives an empty state rather than an error.
  EXPECT_EQ(body.sql_state, "");

  // With the SQLSTATE: a third String, of five characters 0-9 and A-Z, and then the end.
  const std::string coded = EncodeExceptionMessage("KDXDataservice", "ExecuteSQL",
                                                   "EDatabaseError", "no such table: t", "42P01");
  EXPECT_EQ(coded.substr(0, m.size()), m);
  // The literal is split because \0 followed by 42 would be read as the single octal escape \042.
  EXPECT_EQ(coded.substr(m.size()), std::string("\x05\0\0\0" "42P01", 9));
  Reader rc(coded);
  ReadMessageHeader(rc);
  EXPECT_EQ(ReadExceptionBody(rc).sql_state, "42P01");

  auto with = [&](const std::string& tail) {
    std::string bytes = m + tail;
    return DecodeError([&] {
      Reader r2(bytes);
      ReadMessageHeader(r2);
      ReadExceptionBody(r2);
    });
  };
  const std::string at = " at offset " + std::to_string(m.size());
  EXPECT_EQ(with("x"), "Malformed data: exception SQLSTATE truncated" + at);
  // The string is read whole before its content is judged, so the offset is behind it: 4 count
  // bytes plus 4 characters give 8, and the five-character case gives 9.
  EXPECT_EQ(with(std::string("\x04\0\0\0" "4200", 8)),
            "Malformed data: exception SQLSTATE is not five characters of 0-9 and A-Z at offset " +
                std::to_string(m.size() + 8));
  EXPECT_EQ(with(std::string("\x05\0\0\0" "42p01", 9)),
            "Malformed data: exception SQLSTATE is not five characters of 0-9 and A-Z at offset " +
                std::to_string(m.size() + 9));
  // The state is valid here and ends at 9; the one byte behind it is refused as trailing.
  EXPECT_EQ(with(std::string("\x05\0\0\0" "42P01" "z", 10)),
            "Malformed data: message has 1 trailing bytes at offset " +
                std::to_string(m.size() + 9));
}

}  // namespace
}  // namespace kdx::wire
