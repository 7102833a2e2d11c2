// Streamed answers: frames cut, sealed and read back whatever the piece sizes of the body,
// and every framing fault (cut short, gap, repeat, trailing bytes, oversize envelope_size,
// sum over the limit, unknown flag bits, abort frames) refused with its own text.
#include "wire/frames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kdx/exception.h"
#include "wire/envelope.h"
#include "wire/message.h"

namespace kdx::wire {
namespace {

using ::testing::HasSubstr;

// Writer and reader are joined through two callbacks over one codec, so what FrameWriter seals
// FrameReader can open with the same keys. Read drives a FrameReader with pieces of chosen sizes
// and collects what it hands out, while RawFrame builds frames by hand for sequences and flags the
// tests need out of order. Good streams must come back equal, and bad ones must throw from Push or
// Finish, which Read lets through to the test.
class FramesTest : public ::testing::Test {
 protected:
  FramesTest()
      : keys_(std::make_shared<const EnvelopeKeys>("0123456789ABCDEF")),
        codec_(keys_, EnvelopeOptions{}) {}

  // The returned callback captures the fixture by pointer, so a writer holding it must not outlive
  // the test.
  FrameSeal Seal() {
    return [this](std::string_view plain, std::string& out) { codec_.Seal(plain, out); };
  }
  FrameOpen Open() {
    return [this](std::string_view env, std::string& out) { codec_.Open(env, out); };
  }

  // One frame with any index, flags and bytes, as a faulty service could send it.
  std::string RawFrame(uint32_t index, uint8_t flags, std::string_view bytes) {
    // The index fills bytes 0 to 3, the flags byte 4, and the payload starts at kFrameHeaderSize.
    std::string plain(kFrameHeaderSize, '\0');
    for (int i = 0; i < 4; ++i) plain[i] = static_cast<char>((index >> (8 * i)) & 0xFF);
    plain[4] = static_cast<char>(flags);
    plain.append(bytes);
    std::string env = codec_.Seal(plain);
    std::string out(4, '\0');
    // The envelope's size goes in front, unsealed and little-endian: an envelope of 60 bytes is
    // preceded by 3C 00 00 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((env.size() >> (8 * i)) & 0xFF);
    return out + env;
  }

  // Reads `body` in pieces of the sizes `cut` gives, then finishes; answers the message.
  std::string Read(std::string_view body, const std::function<size_t()>& cut,
                   FrameReader::Limits limits = {1u << 20, 1u << 20}) {
    std::string message;
    FrameReader reader(Open(), limits, [&](std::string_view b) { message.append(b); });
    // An empty body skips the loop, so its failure has to come from Finish.
    while (!body.empty()) {
      // `cut` must give at least 1, since a piece of 0 bytes would never shrink the body and the
      // loop would not end. Sizes past the end are clamped.
      const size_t n = std::min(cut(), body.size());
      reader.Push(body.substr(0, n));
      body.remove_prefix(n);
    }
    // Finish throws on a body that stopped early, so the checks below run only for a complete
    // answer.
    reader.Finish();
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(reader.message_size(), message.size());
    return message;
  }

  // Declared before codec_ because members are initialized in declaration order and codec_ is
  // built from keys_.
  std::shared_ptr<const EnvelopeKeys> keys_;
  EnvelopeCodec codec_;
};

TEST_F(FramesTest, MessagesComeBackWhateverTheFrameAndPieceSizes) {
  // A fixed seed makes both the long message and the random piece sizes the same on every run.
  std::mt19937 rng(7);
  std::string long_message(10000, '\0');
  for (char& c : long_message) c = static_cast<char>(rng());
  // 16 and 17 bytes fall on either side of a frame boundary when frames hold 16: one full frame,
  // then two.
  for (const std::string& message : {std::string(), std::string("x"), std::string(16, 'a'),
                                     std::string(17, 'b'), long_message}) {
    for (size_t frame_bytes : {size_t{1}, size_t{16}, size_t{4096}, size_t{1} << 20}) {
      SCOPED_TRACE("message " + std::to_string(message.size()) + ", frames of " +
                   std::to_string(frame_bytes));
      std::string body;
      FrameWriter writer(Seal());
      writer.AppendMessage(message, frame_bytes, body);
      EXPECT_TRUE(writer.finished());
      // The division rounds up: 17 bytes in frames of 16 give (17 + 15) / 16 = 2. An empty message
      // gives 0, raised to 1 because it still needs a frame to carry the last-frame flag.
      EXPECT_EQ(writer.frames_written(),
                std::max<size_t>(1, (message.size() + frame_bytes - 1) / frame_bytes));
      EXPECT_EQ(Read(body, [&] { return body.size(); }), message);
      EXPECT_EQ(Read(body, [] { return size_t{1}; }), message);
      // Pieces of 1 to 300 bytes; the added 1 keeps the size from being 0.
      EXPECT_EQ(Read(body, [&] { return size_t{1} + rng() % 300; }), message);
    }
  }
}

TEST_F(FramesTest, EachFrameReachesTheConsumerAsSoonAsItIsWhole) {
  std::string body;
  FrameWriter writer(Seal());
  writer.Append("first", false, body);
  // The offset where the second frame begins, taken before it is appended.
  const size_t first_end = body.size();
  writer.Append("second", true, body);
  std::vector<std::string> seen;
  FrameReader reader(Open(), {1u << 20, 1u << 20}, [&](std::string_view b) { seen.emplace_back(b); });
  // Everything but the final byte of the first frame, so nothing may be delivered yet.
  reader.Push(std::string_view(body).substr(0, first_end - 1));
  EXPECT_TRUE(seen.empty());
  reader.Push(std::string_view(body).substr(first_end - 1, 1));
  EXPECT_THAT(seen, ::testing::ElementsAre("first"));
  EXPECT_FALSE(reader.complete());
  reader.Push(std::string_view(body).substr(first_end));
  EXPECT_THAT(seen, ::testing::ElementsAre("first", "second"));
  EXPECT_TRUE(reader.complete());
  reader.Finish();
}

TEST_F(FramesTest, FramingFaultsAreTransportFailures) {
  const std::string f0 = RawFrame(0, 0, "aaaa");
  const std::string f1 = RawFrame(1, 0, "bbbb");
  const std::string last1 = RawFrame(1, kFrameLast, "bbbb");
  const std::string last2 = RawFrame(2, kFrameLast, "cccc");
  std::string tampered = last1;
  // Flips one bit in the envelope's closing bytes, leaving its size intact, so the frame is read
  // whole and fails only on opening.
  tampered[tampered.size() - 1] ^= 1;
  // Little-endian F0 FF FF FF is 0xFFFFFFF0, or 4294967280, far over the envelope limit of 1 <<
  // 20.
  std::string oversize = f0 + std::string("\xF0\xFF\xFF\xFF", 4) + "rest";
  struct Case {
    const char* name;
    std::string body;
    const char* text;
    // Only the sum case lowers this: its frames carry 4 bytes each, so 8 still fits in 10 and the
    // third frame makes 12.
    uint64_t max_message = 1u << 20;
  };
  // The flags case reports the whole flags byte, kFrameLast | 0x04 = 5, not just the unknown bit.
  // The short-header case writes its size into a single byte, which works only while the envelope
  // stays under 256 bytes.
  const std::vector<Case> cases = {
      {"no frame at all", "", "The answer was cut short: the body ended after 0 frame(s)"},
      {"ends before the last frame", f0 + f1, "The answer was cut short: the body ended after 2"},
      {"ends inside a size field", f0 + last1.substr(0, 2), "the body ended inside frame 1"},
      {"ends inside an envelope", f0 + last1.substr(0, 30), "the body ended inside frame 1"},
      {"gap", f0 + last2, "frame 2 came where frame 1 was expected (frames are missing)"},
      {"repeat", f0 + f0 + last1, "The answer was cut short: frame 0 came twice"},
      {"bytes after the last frame", f0 + last1 + "xyz", "The answer was cut short: bytes follow its last frame"},
      {"a frame after the last frame", f0 + last1 + last2, "bytes follow its last frame"},
      {"oversize envelope_size", oversize, "frame 1 announces an envelope of 4294967280 bytes"},
      {"zero envelope_size", f0 + std::string(4, '\0'), "frame 1 announces an envelope of 0 bytes"},
      {"sum over the limit", f0 + f1 + last2, "The answer exceeds 10 bytes", 10},
      {"reserved flag bits", f0 + RawFrame(1, kFrameLast | 0x04, "b"), "frame 1 has unknown flag bits (5)"},
      {"abort without last", f0 + RawFrame(1, kFrameAbort, "b"), "abort frame without the last-frame flag"},
      {"envelope that does not open", f0 + tampered, "Invalid answer from the server: "},
      {"frame shorter than its header", f0 + [&] {
         std::string env = codec_.Seal("abc");
         return std::string(1, static_cast<char>(env.size())) + std::string(3, '\0') + env;
       }(), "frame 1 holds 3 bytes, fewer than a frame header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole body at once, then byte by byte: the error must not depend on how the bytes
    // arrive.
    for (size_t piece : {c.body.size() + 1, size_t{1}}) {
      // Starting values that match no case, so a read that throws nothing fails both checks.
      std::string text = "no exception";
      int status = -1;
      try {
        Read(c.body, [&] { return piece; }, {1u << 20, c.max_message});
      } catch (const TransportException& e) {
        text = e.what();
        status = e.HttpStatus();
      }
      EXPECT_THAT(text, HasSubstr(c.text));
      // The HTTP exchange itself succeeded; only the body was bad, hence status 200.
      EXPECT_EQ(status, 200);
    }
  }
}

TEST_F(FramesTest, AnAbortFrameRaisesTheServerExceptionItCarries) {
  std::string body;
  FrameWriter writer(Seal());
  writer.Append("rows so far", false, body);
  writer.AppendAbort(EncodeExceptionMessage("KDXDataservice", "GetDataAndSchema",
                                            "EDatabaseError", "no such column: z"),
                     body);
  // An abort ends the stream as a last frame does, so a later Append must throw.
  EXPECT_TRUE(writer.finished());
  EXPECT_THROW(writer.Append("more", true, body), Exception);
  for (size_t piece : {body.size(), size_t{1}}) {
    std::string class_name, text;
    try {
      Read(body, [&] { return piece; });
    } catch (const ServerException& e) {
      class_name = e.ClassName();
      text = e.what();
    }
    EXPECT_EQ(class_name, "EDatabaseError");
    EXPECT_EQ(text, "An exception was raised on the server: no such column: z");
  }
  // An abort frame whose bytes are not an exception message is a transport failure.
  const std::string bad = RawFrame(0, kFrameLast | kFrameAbort, "not a message");
  // Both flags are set, so the frame gets past the abort-without-last check and fails on its
  // content.
  EXPECT_THROW(Read(bad, [&] { return bad.size(); }), TransportException);
}

TEST_F(FramesTest, TheReaderTakesNothingAfterAFailure) {
  FrameReader reader(Open(), {1u << 20, 1u << 20}, [](std::string_view) {});
  EXPECT_THROW(reader.Push(RawFrame(1, 0, "x")), TransportException);
  // A fresh reader would expect exactly this index 0, so the throw shows that the earlier gap is
  // remembered.
  EXPECT_THROW(reader.Push(RawFrame(0, kFrameLast, "x")), TransportException);
  EXPECT_THROW(reader.Finish(), TransportException);
}

}  // namespace
}  // namespace kdx::wire
