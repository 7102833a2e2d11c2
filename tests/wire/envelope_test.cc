// Envelope sealing and opening, both versions: round trips around the compression
// threshold, every check of the opening order with its text, limits on the claimed plain
// size, key texts, and for version 2 the binding of an answer to its request.
#include "wire/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nettle/gcm.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "kdx/exception.h"

// Largest single operator-new request since the last reset: shows that a claimed size is
// never allocated on trust (std::string buffers come from operator new).
namespace {
// Atomic because any thread may allocate. The tests store 0 right before the call they measure;
// only then does the value say something about that call.
std::atomic<size_t> g_largest_allocation{0};
}  // namespace

// The replaced operator new allocates with malloc, so free() is the matching release; GCC
// cannot see that through the replacement and warns at every inlined delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces the global operator new, so allocations of the whole test program are counted,
// including those of the test framework. Memory taken straight from malloc is not.
void* operator new(size_t n) {
  size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads seen, and the loop goes on only while n is still the
  // larger. Thus 100 followed by 50 leaves 100, and two threads cannot lose the greater value.
  while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
  }
  // malloc(0) may return null, which would look like a failure, so one byte is asked for instead.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace kdx::wire {
namespace {

using ::testing::HasSubstr;

constexpr char kKeyText[] = "0123456789abcdef";

std::shared_ptr<const EnvelopeKeys> Keys(const char* text = kKeyText) {
  return std::make_shared<const EnvelopeKeys>(text);
}

// Table-like text: compresses well, as query results do.
std::string TableText(size_t size) {
  std::string s;
  // Adds whole rows until the size is reached, then resize cuts the last one; size 0 gives an
  // empty string. The text depends on size alone, so a second call gives the value to compare
  // with.
  for (int row = 0; s.size() < size; ++row)
    s += std::to_string(row) + ";customer " + std::to_string(row % 97) + ";2024-01-" +
         std::to_string(1 + row % 28) + ";" + std::to_string(row * 7 % 1000) + ".50\n";
  s.resize(size);
  return s;
}

// The generator is seeded with a fixed number, so each run tests the same bytes; the cast keeps
// the low byte of each number drawn. Such bytes hardly compress.
std::string RandomBytes(size_t size, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Returns the refusal as text, or "opened" on success. An exception of another type gets a prefix,
// so that it cannot pass for the expected refusal.
std::string OpenError(EnvelopeCodec& codec, std::string_view envelope) {
  try {
    codec.Open(envelope);
  } catch (const DecodeException& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not a DecodeException: ") + e.what();
  }
  return "opened";
}

// Builds an envelope from parts with the keys' cipher and MAC, so that a test can send a
// well-authenticated envelope with any header and any padded payload.
std::string Craft(const EnvelopeKeys& keys, uint8_t flags, uint32_t plain_size,
                  std::string padded_payload) {
  // Header of 20 bytes: magic 4, version 1, flags 1, key number 2, plain size 4 with the low byte
  // first, and IV 8. The plain size is taken from the caller unchecked, so it can contradict the
  // payload.
  std::string e = "KDXE";
  e += static_cast<char>(1);
  e += static_cast<char>(flags);
  e += std::string(2, '\0');
  for (int i = 0; i < 4; ++i) e += static_cast<char>(plain_size >> (8 * i));
  const uint8_t iv0[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  e.append(reinterpret_cast<const char*>(iv0), 8);
  uint8_t iv[8];
  std::memcpy(iv, iv0, 8);
  // CBC works on whole blocks, so padded_payload must be a multiple of 8 bytes; Pad sees to that,
  // and the cases that want wrong padding spell out a whole block themselves.
  std::string ct(padded_payload.size(), '\0');
  keys.EncryptCbc(iv, ct.size(), reinterpret_cast<uint8_t*>(ct.data()),
                  reinterpret_cast<const uint8_t*>(padded_payload.data()));
  e += ct;
  uint8_t tag[32];
  // The tag is taken over header and ciphertext together and appended afterwards, so a changed
  // header field fails like a changed payload.
  keys.Tag(reinterpret_cast<const uint8_t*>(e.data()), e.size(), tag);
  e.append(reinterpret_cast<const char*>(tag), 32);
  return e;
}

// Adds 1 to 8 bytes, each holding the number added: "abcdefg" gets one 01, and a text whose length
// is a multiple of 8, the empty one included, gets a whole block of 08. There is therefore always
// a last byte to read the padding length from.
std::string Pad(std::string s) {
  size_t pad = 8 - s.size() % 8;
  return s.append(pad, static_cast<char>(pad));
}

// ZSTD_compressBound gives the largest size the output can need, so the call has room for any
// input; the returned size then cuts the string to one complete frame.
std::string Zstd(std::string_view s) {
  std::string out(ZSTD_compressBound(s.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 1));
  return out;
}

TEST(Envelope, RoundTripsAroundTheCompressionThreshold) {
  struct Case {
    size_t size;
    bool use_compression;
    bool random;
    bool expect_compressed;
  };
  // The rows around 4096 fix the threshold: 4095 bytes stay plain, 4096 are compressed. The flag
  // depends on size and option, not on the gain, so 65539 random bytes are marked compressed as
  // well.
  const std::vector<Case> cases = {
      {0, true, false, false},       {1, true, false, false},     {7, true, false, false},
      {8, true, false, false},       {4095, true, false, false},  {4096, true, false, true},
      {4096, false, false, false},   {65536, true, false, true},  {65536, false, false, false},
      {65536 + 3, true, true, true}, {70001, false, true, false},
  };
  auto keys = Keys();
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + (c.use_compression ? " on" : " off") +
                 (c.random ? " random" : " text"));
    EnvelopeOptions opt;
    opt.use_compression = c.use_compression;
    EnvelopeCodec sender(keys, opt);
    EnvelopeCodec receiver(keys, EnvelopeOptions{});
    const std::string msg = c.random ? RandomBytes(c.size) : TableText(c.size);
    std::string env = sender.Seal(msg);
    EXPECT_EQ(env[5] & 1, c.expect_compressed ? 1 : 0);
    EXPECT_EQ(env.size() % 8, (kEnvelopeHeaderSize + kEnvelopeTagSize) % 8);
    if (!c.expect_compressed) {
      // size / 8 + 1 counts the blocks with their padding: 0 bytes take 1 block and 60 bytes in
      // all, 8 bytes take 2 blocks and 68.
      EXPECT_EQ(env.size(), kEnvelopeHeaderSize + (c.size / 8 + 1) * 8 + kEnvelopeTagSize);
    }
    if (c.expect_compressed && !c.random) {
      EXPECT_LT(env.size(), msg.size() / 2);
    }
    EXPECT_EQ(receiver.Open(env), msg);
  }
}

TEST(Envelope, FreshIvForEveryEnvelope) {
  EnvelopeCodec codec(Keys(), EnvelopeOptions{});
  std::string a = codec.Seal("same message");
  std::string b = codec.Seal("same message");
  EXPECT_NE(a.substr(12, 8), b.substr(12, 8));
  EXPECT_NE(a, b);
  EXPECT_EQ(codec.Open(a), codec.Open(b));
}

TEST(Envelope, EveryAlteredByteIsRejectedBeforeDecryption) {
  EnvelopeCodec codec(Keys(), EnvelopeOptions{});
  // A compressed message sets flag bit 0. Flipping that bit leaves flags that are valid in
  // themselves, so only the tag can notice it.
  const std::string env = codec.Seal(TableText(5000));  // compressed
  ASSERT_EQ(env[5], 1);
  const std::string auth =
      "Invalid envelope: authentication failed (wrong key text or altered bytes)";
  struct Case {
    const char* field;
    size_t offset;
    uint8_t mask;
    std::string error;
  };
  const size_t tag_at = env.size() - kEnvelopeTagSize;
  // Magic, version and flags have checks of their own; the other fields depend on the tag. The
  // flip in the top byte of the plain size lifts it above the limit and still reports
  // authentication, so the tag comes before the limit check. Version 1 with mask 2 reads as 3.
  const std::vector<Case> cases = {
      {"magic", 0, 0x01, "Invalid envelope: bad magic"},
      {"magic last byte", 3, 0x80, "Invalid envelope: bad magic"},
      {"version", 4, 0x02, "Invalid envelope: unsupported version 3"},
      {"flags bit 0", 5, 0x01, auth},
      {"flags bit 1", 5, 0x02, "Invalid envelope: unknown flags"},
      {"flags bit 7", 5, 0x80, "Invalid envelope: unknown flags"},
      {"key number", 6, 0x01, auth},
      {"key number high", 7, 0x40, auth},
      {"plain size", 8, 0x01, auth},
      {"plain size high", 11, 0x80, auth},
      {"iv", 12, 0x01, auth},
      {"iv last", 19, 0x80, auth},
      {"ciphertext first", 20, 0x01, auth},
      {"ciphertext last", tag_at - 1, 0x01, auth},
      {"tag first", tag_at, 0x01, auth},
      {"tag last", env.size() - 1, 0x80, auth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::string bad = env;
    bad[c.offset] = static_cast<char>(bad[c.offset] ^ c.mask);
    EXPECT_EQ(OpenError(codec, bad), c.error);
  }

  // This key text differs in the last digit only, as letter case does not count.
  EnvelopeCodec other(Keys("0123456789ABCDEE"), EnvelopeOptions{});
  EXPECT_EQ(OpenError(other, env), auth);
}

TEST(Envelope, LengthChecks) {
  EnvelopeCodec codec(Keys(), EnvelopeOptions{});
  const std::string env = codec.Seal("x");
  // 20 header bytes, one 8-byte block for "x" with its padding, and a 32-byte tag: the smallest
  // size an envelope of this version can have.
  ASSERT_EQ(env.size(), 60u);
  EXPECT_EQ(OpenError(codec, ""), "Invalid envelope: too short (0 bytes)");
  EXPECT_EQ(OpenError(codec, env.substr(0, 59)), "Invalid envelope: too short (59 bytes)");
  // 64 bytes leave 12 for the ciphertext, which is not a whole number of blocks.
  EXPECT_EQ(OpenError(codec, env + "1234"),
            "Invalid envelope: ciphertext length is not a positive multiple of 8");
  // Eight more bytes keep the block rule, but the last 32 bytes, now taken as the tag, are no
  // longer the ones sealed.
  EXPECT_EQ(OpenError(codec, env + std::string(8, '\0')),
            "Invalid envelope: authentication failed (wrong key text or altered bytes)");
}

TEST(Envelope, AuthenticatedButMalformedPayloads) {
  auto keys = Keys();
  EnvelopeCodec codec(keys, EnvelopeOptions{});
  const std::string small = Zstd("hello, world");
  struct Case {
    const char* name;
    uint8_t flags;
    uint32_t plain_size;
    std::string padded;
    std::string error;
  };
  // Craft tags each of these correctly, so the errors come from the checks behind authentication.
  // The last byte gives the padding length and must be 1 to 8, and that many bytes must equal it:
  // 03 02 03 breaks the second rule, and so do seven 08 and one 07. The frame holds the 12 bytes
  // of "hello, world", so claims of 11 and 13 miss it on either side.
  const std::vector<Case> cases = {
      {"padding byte 0", 0, 7, std::string("abcdefg") + '\0', "Invalid envelope: bad padding"},
      {"padding byte 9", 0, 7, std::string("abcdefg") + '\x09', "Invalid envelope: bad padding"},
      {"padding bytes differ", 0, 5, std::string("abcde") + "\x03\x02\x03",
       "Invalid envelope: bad padding"},
      {"whole block of padding wrong", 0, 0, std::string(7, '\x08') + '\x07',
       "Invalid envelope: bad padding"},
      {"plain size differs", 0, 6, Pad("abcdefg"),
       "Invalid envelope: payload size differs from the plain size"},
      {"not a zstd frame", 1, 7, Pad("abcdefg"),
       "Invalid envelope: decompression failed: Unknown frame descriptor"},
      {"frame cut short", 1, 12, Pad(small.substr(0, small.size() - 2)),
       "Invalid envelope: compressed payload is cut short"},
      {"frame produces less", 1, 13, Pad(small),
       "Invalid envelope: decompressed size 12 differs from the plain size 13"},
      {"frame produces more", 1, 11, Pad(small),
       "Invalid envelope: decompressed size exceeds the plain size 11"},
      {"bytes after the frame", 1, 12, Pad(small + "zz"),
       "Invalid envelope: bytes follow the compressed frame"},
      {"plain size over the limit", 1, 0x80000000u, Pad(small),
       "Invalid envelope: plain size 2147483648 exceeds the limit of 2147483647 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenError(codec, Craft(*keys, c.flags, c.plain_size, c.padded)), c.error);
  }
  // The same crafting gives an envelope that opens when every part is right.
  EXPECT_EQ(codec.Open(Craft(*keys, 1, 12, Pad(small))), "hello, world");
  EXPECT_EQ(codec.Open(Craft(*keys, 0, 0, Pad(""))), "");
}

TEST(Envelope, ClaimedPlainSizeIsNeverAllocatedOnTrust) {
  auto keys = Keys();
  const std::string small = Zstd(std::string(100, 'a'));
  struct Case {
    const char* name;
    uint64_t limit;
    uint32_t claimed;
    std::string error;
  };
  // The first two claims pass the limit, so they are refused only when the frame has shown what it
  // produces; the third is refused by the limit itself, 256 MiB.
  const std::vector<Case> cases = {
      {"1 GiB under the client limit", 0x7FFFFFFF, 1u << 30,
       "Invalid envelope: decompressed size 100 differs from the plain size 1073741824"},
      {"2 GiB - 1 at the client limit", 0x7FFFFFFF, 0x7FFFFFFF,
       "Invalid envelope: decompressed size 100 differs from the plain size 2147483647"},
      {"1 GiB over the service limit", 256u << 20, 1u << 30,
       "Invalid envelope: plain size 1073741824 exceeds the limit of 268435456 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvelopeOptions opt;
    opt.max_plain_size = c.limit;
    EnvelopeCodec codec(keys, opt);
    const std::string env = Craft(*keys, 1, c.claimed, Pad(small));
    // Reset after Craft, whose own buffers would otherwise be counted.
    g_largest_allocation = 0;
    EXPECT_EQ(OpenError(codec, env), c.error);
    EXPECT_LT(g_largest_allocation.load(), size_t{1} << 20);
  }

  // A hand-made frame whose header declares a content of `declared` bytes in a single
  // segment (so its window is that size) but holds one raw block of 100 bytes: the
  // decoder's window bound, taken from the plain size, refuses it before reserving.
  auto frame = [](uint64_t declared) {
    std::string f = "\x28\xB5\x2F\xFD";
    f += '\xE0';  // 8-byte content size, single segment
    for (int i = 0; i < 8; ++i) f += static_cast<char>(declared >> (8 * i));
    // The three bytes are a little-endian 0x000321 = 801: 100 << 3 for the size, type 0 for raw,
    // and 1 for the last block.
    f.append("\x21\x03\x00", 3);  // last block, raw, 100 bytes
    return f + std::string(100, 'b');
  };
  const std::string too_much =
      "Invalid envelope: decompression failed: Frame requires too much memory for decoding";
  struct FrameCase {
    uint32_t claimed;
    uint64_t declared;
    std::string error;
  };
  // The frame is 116 bytes long. A claim of 1000 is under sixteen times that, so the output is
  // made in one go; the two large claims are far above it.
  const std::vector<FrameCase> frame_cases = {
      // Output grown step by step: the window bound (from the plain size) refuses the frame.
      {1u << 30, 1u << 30, too_much},
      {1u << 20, 64u << 20, too_much},  // within zstd's own ceiling of 128 MiB
      // Output of the whole plain size at once: written in place, no window buffer at all.
      {1000, 1000000, "Invalid envelope: decompressed size exceeds the plain size 1000"},
  };
  for (const FrameCase& c : frame_cases) {
    SCOPED_TRACE("claimed " + std::to_string(c.claimed) + ", declared " +
                 std::to_string(c.declared));
    EnvelopeCodec codec(keys, EnvelopeOptions{});
    g_largest_allocation = 0;
    EXPECT_EQ(OpenError(codec, Craft(*keys, 1, c.claimed, Pad(frame(c.declared)))), c.error);
    EXPECT_LT(g_largest_allocation.load(), size_t{1} << 20);
  }
  EnvelopeCodec codec(keys, EnvelopeOptions{});
  // With an honest size the same hand-made frame opens, so the refusals above are not due to a
  // malformed frame.
  EXPECT_EQ(codec.Open(Craft(*keys, 1, 100, Pad(frame(100)))), std::string(100, 'b'));
}

// A payload that expands more than sixteenfold is decompressed once to count what it
// produces, and only then into an output of the plain size.
TEST(Envelope, HighlyCompressibleMessagesAreCountedBeforeTheOutputIsSized) {
  auto keys = Keys();
  EnvelopeCodec codec(keys, EnvelopeOptions{});
  const std::string zeros(1 << 20, 'z');
  const std::string env = codec.Seal(zeros);
  // 1 MiB shrinks to under 1000 bytes, far beyond sixteenfold, so opening takes the counting path.
  EXPECT_LT(env.size(), 1000u);
  EXPECT_EQ(codec.Open(env), zeros);

  const std::string frame = Zstd(zeros);
  struct Case {
    uint32_t claimed;
    std::string error;
  };
  // The three claims end at different stages: 600000 lets the window pass and fails when the
  // output outgrows it, 200000 is too small for the window, and 2 MiB is found too large only
  // after the frame has ended at 1048576 bytes.
  const std::vector<Case> cases = {
      {600000, "Invalid envelope: decompressed size exceeds the plain size 600000"},
      // The frame's window (its 1 MiB content) is larger than the claimed size allows.
      {200000,
       "Invalid envelope: decompression failed: Frame requires too much memory for decoding"},
      {2u << 20, "Invalid envelope: decompressed size 1048576 differs from the plain size 2097152"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claimed);
    EXPECT_EQ(OpenError(codec, Craft(*keys, 1, c.claimed, Pad(frame))), c.error);
  }
  EXPECT_EQ(OpenError(codec, Craft(*keys, 1, 1u << 20, Pad(frame.substr(0, frame.size() - 3)))),
            "Invalid envelope: compressed payload is cut short");
  EXPECT_EQ(OpenError(codec, Craft(*keys, 1, 1u << 20, Pad(frame + frame))),
            "Invalid envelope: bytes follow the compressed frame");
  EXPECT_EQ(codec.Open(Craft(*keys, 1, 1u << 20, Pad(frame))), zeros);
}

// 64 MiB of zeros in a few kilobytes, as a broken or hostile service could send it: no
// output is allocated until the frame has shown that it produces exactly the plain size,
// and then exactly that much, also into a reused buffer of a smaller capacity.
TEST(Envelope, ZstdBombAllocatesNothingBeforeProducingItsClaim) {
  auto keys = Keys();
  const std::string frame = Zstd(std::string(64 << 20, '\0'));
  ASSERT_LT(frame.size(), 8000u);
  struct Case {
    const char* name;
    uint32_t claimed;
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"claims more than it produces", 1u << 30, frame,
       "Invalid envelope: decompressed size 67108864 differs from the plain size 1073741824"},
      {"produces more than it claims", 32u << 20, frame,
       "Invalid envelope: decompressed size exceeds the plain size 33554432"},
      {"cut short", 64u << 20, frame.substr(0, frame.size() / 2),
       "Invalid envelope: compressed payload is cut short"},
  };
  EnvelopeCodec codec(keys, EnvelopeOptions{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string env = Craft(*keys, 1, c.claimed, Pad(c.payload));
    g_largest_allocation = 0;
    EXPECT_EQ(OpenError(codec, env), c.error);
    EXPECT_LT(g_largest_allocation.load(), size_t{1} << 20);
  }

  std::string out;
  out.reserve(40 << 20);
  const std::string env = Craft(*keys, 1, 64u << 20, Pad(frame));
  g_largest_allocation = 0;
  codec.Open(env, out);
  // The reserved 40 MiB are too small. Growing by doubling would ask for 80 MiB, so the exact
  // figure also shows that the buffer is made for the plain size and no more.
  EXPECT_EQ(g_largest_allocation.load(), (size_t{64} << 20) + 1);  // the bytes and a NUL
  ASSERT_EQ(out.size(), size_t{64} << 20);
  EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);
}

TEST(Envelope, PlainSizeLimitAppliesToEveryEnvelope) {
  auto keys = Keys();
  EnvelopeCodec sender(keys, EnvelopeOptions{});
  EnvelopeOptions small_limit;
  small_limit.max_plain_size = 4096;
  EnvelopeCodec receiver(keys, small_limit);
  // The limit is inclusive: 4096 opens, 4097 does not. It is held against the claimed plain size,
  // not the envelope's length, so compression does not help a message past it.
  EXPECT_EQ(receiver.Open(sender.Seal(TableText(4096))).size(), 4096u);
  EXPECT_EQ(OpenError(receiver, sender.Seal(TableText(4097))),
            "Invalid envelope: plain size 4097 exceeds the limit of 4096 bytes");
  EnvelopeOptions off;
  off.use_compression = false;
  EnvelopeCodec plain_sender(keys, off);
  EXPECT_EQ(OpenError(receiver, plain_sender.Seal(TableText(5000))),
            "Invalid envelope: plain size 5000 exceeds the limit of 4096 bytes");
}

TEST(Envelope, OpenOwnedUsesTheEnvelopesBufferAndAsksBeforeAllocating) {
  const std::string message = TableText(1u << 20);
  struct Case {
    const char* name;
    uint8_t version;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {"version 1", kEnvelopeVersion, false},
      {"version 1, compressed", kEnvelopeVersion, true},
      {"version 2", kEnvelopeVersionAes, false},
      {"version 2, compressed", kEnvelopeVersionAes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvelopeOptions options;
    options.use_compression = c.compressed;
    EnvelopeCodec codec(Keys(), options);
    SealParams params;
    params.version = c.version;
    std::string sealed;
    codec.Seal(message, sealed, params);

    std::vector<std::pair<uint32_t, bool>> told;
    // Keeps each call's arguments: the plain size and whether the message needs a new buffer. An
    // exception thrown from such a check passes through OpenOwned to the caller, as Refused does
    // below.
    const PlainSizeCheck record = [&](uint32_t size, bool new_buffer) {
      told.emplace_back(size, new_buffer);
    };
    // OpenOwned may take over the envelope's buffer, so each opening gets a copy and sealed stays
    // intact.
    std::string envelope = sealed, out;
    g_largest_allocation = 0;
    codec.OpenOwned(envelope, out, nullptr, record);
    EXPECT_EQ(out, message);
    // One call per opening, with the full size; a new buffer is announced only for a compressed
    // envelope, whose decompressed message needs room of its own.
    EXPECT_EQ(told, (std::vector<std::pair<uint32_t, bool>>{{message.size(), c.compressed}}));
    // Uncompressed, the message is the envelope's own buffer: nothing of its size is made.
    if (!c.compressed) {
      EXPECT_LT(g_largest_allocation.load(), 64u * 1024);
    }

    // A check that refuses stops the opening before the message's buffer is allocated.
    envelope = sealed;
    // out may still own the 1 MiB of the first opening. Unless that is given up, an allocation
    // made before the check might not show in the count.
    out.clear();
    out.shrink_to_fit();
    g_largest_allocation = 0;
    struct Refused {};
    EXPECT_THROW(codec.OpenOwned(envelope, out, nullptr, [](uint32_t, bool) { throw Refused{}; }),
                 Refused);
    EXPECT_LT(g_largest_allocation.load(), 64u * 1024);

    // An envelope that does not authenticate is never told about.
    envelope = sealed;
    envelope[envelope.size() / 2] ^= 1;
    told.clear();
    EXPECT_THROW(codec.OpenOwned(envelope, out, nullptr, record), DecodeException);
    EXPECT_TRUE(told.empty());
  }
}

TEST(Envelope, KeyTextValidation) {
  const std::string valid_error =
      "Invalid key text: it must hold 8 to 112 hexadecimal characters, an even number of them";
  struct Case {
    std::string text;
    bool valid;
  };
  // Each refusal breaks a rule of the text: too short, odd, too long, or a character that is not a
  // hexadecimal digit, such as the x of a 0x prefix. 112 is the upper bound, and 114 is the next
  // even length.
  const std::vector<Case> cases = {
      {"", false},
      {"abcdef", false},
      {"abcdef0", false},
      {"abcdef01", true},
      {"ABCDEF01", true},
      {"aBcDeF0123", true},
      {"abcdef012", false},
      {"abcdefg1", false},
      {"abcdef 1", false},
      {"0x123456", false},
      {std::string(112, 'f'), true},
      {std::string(111, 'f'), false},
      {std::string(114, 'f'), false},
      {std::string("abcd\0ef01", 9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" (" + std::to_string(c.text.size()) + " chars)");
    EXPECT_EQ(EnvelopeKeys::IsValidKeyText(c.text), c.valid);
    if (c.valid) {
      EXPECT_NO_THROW(EnvelopeKeys{c.text});
      continue;
    }
    try {
      EnvelopeKeys keys(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const DecodeException&) {
      ADD_FAILURE() << "a key text is a setting, not peer data";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), valid_error);
      // An empty text is contained in every string, so the check below could only fail for it.
      if (!c.text.empty()) {
        EXPECT_THAT(e.what(), ::testing::Not(HasSubstr(c.text)));
      }
    }
  }
}

TEST(Envelope, LetterCaseOfTheKeyTextDoesNotMatter) {
  EnvelopeCodec lower(Keys("abcdef0123456789"), EnvelopeOptions{});
  EnvelopeCodec upper(Keys("ABCDEF0123456789"), EnvelopeOptions{});
  EXPECT_EQ(upper.Open(lower.Seal("payload")), "payload");
}

TEST(Envelope, KeyTextNeverAppearsInAnError) {
  // Errors of every stage, opened with the right and a wrong key.
  const std::string text = "c0ffee00deadbeef";
  auto keys = Keys(text.c_str());
  EnvelopeCodec codec(keys, EnvelopeOptions{});
  EnvelopeCodec wrong(Keys("c0ffee00deadbeee"), EnvelopeOptions{});
  std::string env = codec.Seal("m");
  // Three stages: a failed tag, an envelope that is a byte too short, and a block of zeros that
  // passes the tag and fails the padding check.
  for (const std::string& e : {OpenError(wrong, env), OpenError(codec, env.substr(1)),
                               OpenError(codec, Craft(*keys, 0, 1, std::string(8, '\0')))}) {
    EXPECT_THAT(e, HasSubstr("Invalid envelope"));
    EXPECT_THAT(e, ::testing::Not(HasSubstr(text)));
    // The upper-case start is searched for too, in case a message shows a normalized form of the
    // text.
    EXPECT_THAT(e, ::testing::Not(HasSubstr("C0FFEE")));
  }
}

TEST(Envelope, CodecIsReusableAfterAFailure) {
  auto keys = Keys();
  EnvelopeCodec codec(keys, EnvelopeOptions{});
  const std::string good = codec.Seal(TableText(10000));
  // The failure leaves a frame half read. The codec must drop that state, or the next compressed
  // envelope would fail.
  EXPECT_THAT(OpenError(codec, Craft(*keys, 1, 12, Pad(Zstd("hello, world").substr(0, 9)))),
              HasSubstr("cut short"));
  EXPECT_EQ(codec.Open(good), TableText(10000));
}

// ---- Version 2: AES-256-GCM ----

const Salt kRequestSalt = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                           0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// answer_to is kept as a pointer, so the salt must outlive the seal. Null means a request; a salt
// makes the envelope the answer to the request that carried it.
SealParams V2(const Salt* answer_to = nullptr) {
  SealParams p;
  p.version = kEnvelopeVersionAes;
  p.answer_to = answer_to;
  return p;
}

std::string OpenError(EnvelopeCodec& codec, std::string_view envelope, const Salt* answer_to) {
  std::string out = "untouched";
  try {
    codec.Open(envelope, out, answer_to);
  } catch (const DecodeException& e) {
    return e.what();
  }
  return "opened";
}

// A version-2 envelope from parts, sealed with Nettle directly under the format's key
// derivation, so that a test can send a well-authenticated envelope with any header and
// any payload.
std::string Craft2(const EnvelopeKeys& keys, uint8_t flags, uint32_t plain_size,
                   std::string_view payload, const Salt* answer_to = nullptr) {
  // Header of 36 bytes: laid out as in version 1 up to the plain size, then 8 bytes of time and a
  // 16-byte salt in place of the IV.
  std::string e = "KDXE";
  e += static_cast<char>(2);
  e += static_cast<char>(flags);
  e += std::string(2, '\0');
  for (int i = 0; i < 4; ++i) e += static_cast<char>(plain_size >> (8 * i));
  e += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);  // time
  Salt salt;
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(0x30 + i);
  e.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  uint8_t key[32];
  // The key is derived from the salt, so the salt must be complete at this point; it is what
  // changes the key per envelope, while the nonce below is constant.
  keys.AesKey(salt, key);
  gcm_aes256_ctx ctx;
  gcm_aes256_set_key(&ctx, key);
  const uint8_t nonce[12] = {};
  gcm_aes256_set_iv(&ctx, 12, nonce);
  std::string aad = e;
  // The request's salt is authenticated but not sent. A receiver has to supply the same salt, or
  // the tag does not match.
  if (answer_to) aad.append(reinterpret_cast<const char*>(answer_to->data()), answer_to->size());
  // Nettle takes additional data before any encryption, and only the last update may have a length
  // that is not a multiple of 16. Header and salt are therefore joined into one call: 36 + 16 = 52
  // bytes.
  gcm_aes256_update(&ctx, aad.size(), reinterpret_cast<const uint8_t*>(aad.data()));
  std::string ct(payload.size(), '\0');
  gcm_aes256_encrypt(&ctx, ct.size(), reinterpret_cast<uint8_t*>(ct.data()),
                     reinterpret_cast<const uint8_t*>(payload.data()));
  e += ct;
  uint8_t tag[16];
  gcm_aes256_digest(&ctx, 16, tag);
  return e.append(reinterpret_cast<const char*>(tag), 16);
}

// The key number rides in bytes 6-7 of both versions under the tag: it can be read before
// the envelope is opened (a receiver of several keys picks the key by it), it comes back
// from Open, and an envelope opens only under the keys it was sealed with.
TEST(EnvelopeKeyNumber, TravelsInBothVersionsAndOpensOnlyUnderItsKey) {
  const auto mine = Keys();
  const auto other = Keys("0123456789ABCDEE");
  for (const uint8_t version : {kEnvelopeVersion, kEnvelopeVersionAes}) {
    for (const uint16_t number : {uint16_t{0}, uint16_t{1}, uint16_t{0xBEEF}}) {
      SCOPED_TRACE(std::to_string(version) + "/" + std::to_string(number));
      EnvelopeCodec codec(mine, EnvelopeOptions{});
      SealParams p;
      p.version = version;
      p.key_number = number;
      std::string env, out;
      EXPECT_EQ(codec.Seal(TableText(5000), env, p).key_number, number);
      EXPECT_EQ(static_cast<uint8_t>(env[6]), number & 0xFF);
      EXPECT_EQ(static_cast<uint8_t>(env[7]), number >> 8);
      // Called without keys: the number is in the clear, and is vouched for only once Open has
      // checked the tag.
      EXPECT_EQ(EnvelopeCodec::KeyNumberOf(env), number);
      EXPECT_EQ(codec.Open(env, out).key_number, number);
      EXPECT_EQ(out, TableText(5000));

      // set_keys exchanges the keys of a living codec; the failed opening in between does not keep
      // the codec from opening the envelope again under its own keys.
      codec.set_keys(other);
      EXPECT_THAT(OpenError(codec, env), HasSubstr("authentication failed"));
      codec.set_keys(mine);
      EXPECT_EQ(OpenError(codec, env), "opened");
    }
  }
  EXPECT_EQ(EnvelopeCodec::KeyNumberOf("KDXE\x01\x00\x01"), std::nullopt);   // too short
  EXPECT_EQ(EnvelopeCodec::KeyNumberOf("KDXF\x01\x00\x01\x00"), std::nullopt);  // bad magic
  EXPECT_EQ(EnvelopeCodec::KeyNumberOf(std::string_view("KDXE\x01\x00\x02\x01", 8)), 0x0102);
}

TEST(EnvelopeV2, RoundTripsRequestsAndAnswers) {
  struct Case {
    size_t size;
    bool use_compression;
    bool random;
    bool expect_compressed;
  };
  const std::vector<Case> cases = {
      {0, true, false, false},      {1, true, false, false},        {4095, true, false, false},
      {4096, true, false, true},    {4096, false, false, false},    {65536 + 3, true, true, true},
      {70001, false, true, false},  {1 << 20, true, false, true},
  };
  auto keys = Keys();
  for (const Case& c : cases) {
    // The cast gives both list entries one pointer type, which the braces need for deduction.
    for (const Salt* answer_to : {static_cast<const Salt*>(nullptr), &kRequestSalt}) {
      SCOPED_TRACE("size " + std::to_string(c.size) + (c.use_compression ? " on" : " off") +
                   (c.random ? " random" : " text") + (answer_to ? " answer" : " request"));
      EnvelopeOptions opt;
      opt.use_compression = c.use_compression;
      EnvelopeCodec sender(keys, opt);
      EnvelopeCodec receiver(keys, EnvelopeOptions{});
      const std::string msg = c.random ? RandomBytes(c.size) : TableText(c.size);
      std::string env;
      const EnvelopeInfo sealed = sender.Seal(msg, env, V2(answer_to));
      ASSERT_GE(env.size(), kAesMinSize);
      EXPECT_EQ(env.substr(0, 5), std::string("KDXE\x02", 5));
      // Bit 0 marks compression and bit 1 an answer, so a compressed answer has flags 3.
      EXPECT_EQ(env[5], (c.expect_compressed ? 1 : 0) | (answer_to ? 2 : 0));
      if (!c.expect_compressed) {
        // GCM needs no padding, so an uncompressed envelope is exactly 52 bytes longer than its
        // message.
        EXPECT_EQ(env.size(), 36 + c.size + 16);
      }

      std::string out;
      const EnvelopeInfo opened = receiver.Open(env, out, answer_to);
      EXPECT_EQ(out, msg);
      EXPECT_EQ(opened.version, 2);
      EXPECT_EQ(opened.answer, answer_to != nullptr);
      // The salt that Seal reports and Open returns is the value to which an answer to this
      // envelope is bound.
      EXPECT_EQ(opened.salt, sealed.salt);
      EXPECT_EQ(opened.time_us, sealed.time_us);
      EXPECT_EQ(std::memcmp(env.data() + 20, sealed.salt.data(), kSaltSize), 0);
    }
  }
}

TEST(EnvelopeV2, SaltIsFreshAndTimeIsNow) {
  EnvelopeCodec codec(Keys(), EnvelopeOptions{});
  std::string a, b;
  const auto before = std::chrono::system_clock::now();
  const EnvelopeInfo ia = codec.Seal("same message", a, V2());
  const EnvelopeInfo ib = codec.Seal("same message", b, V2());
  const auto after = std::chrono::system_clock::now();
  EXPECT_NE(ia.salt, ib.salt);
  EXPECT_NE(a.substr(36), b.substr(36));  // a key of its own per envelope
  // Cuts to whole microseconds, the unit of time_us; otherwise a time sealed just after the first
  // clock reading could compare as smaller.
  auto us = [](auto t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(ia.time_us, us(before));
  EXPECT_LE(ib.time_us, us(after));
}

TEST(EnvelopeV2, EveryAlteredByteAndEveryMisboundAnswerIsRefused) {
  auto keys = Keys();
  EnvelopeCodec codec(keys, EnvelopeOptions{});
  std::string request, answer;
  codec.Seal(TableText(5000), request, V2());  // compressed
  codec.Seal("short answer", answer, V2(&kRequestSalt));
  ASSERT_EQ(request[5], 1);
  const std::string auth =
      "Invalid envelope: authentication failed (wrong key text or altered bytes)";
  const std::string auth_answer =
      "Invalid envelope: authentication failed (wrong key text, altered bytes, or the answer "
      "to another request)";
  struct Case {
    const char* field;
    const std::string* env;
    size_t offset;
    uint8_t mask;
    std::string error;
  };
  const size_t tag_at = request.size() - kGcmTagSize;
  // Version 2 with mask 1 reads as 3. Flag bit 1 is known in this version, so a request that gains
  // it is refused as an unexpected answer, before the tag; bit 2 is unknown. An answer's failures
  // name one more cause, another request, because a failed tag cannot tell which of them it was.
  const std::vector<Case> cases = {
      {"magic", &request, 0, 0x01, "Invalid envelope: bad magic"},
      {"version", &request, 4, 0x01, "Invalid envelope: unsupported version 3"},
      {"flags bit 0", &request, 5, 0x01, auth},
      {"flags bit 1 on a request", &request, 5, 0x02,
       "Invalid envelope: an answer envelope where a request was expected"},
      {"flags bit 2", &request, 5, 0x04, "Invalid envelope: unknown flags"},
      {"key number", &request, 6, 0x01, auth},
      {"key number high", &request, 7, 0x80, auth},
      {"plain size", &request, 8, 0x01, auth},
      {"time", &request, 12, 0x01, auth},
      {"time high", &request, 19, 0x80, auth},
      {"salt", &request, 20, 0x01, auth},
      {"salt last", &request, 35, 0x80, auth},
      {"ciphertext first", &request, 36, 0x01, auth},
      {"ciphertext last", &request, tag_at - 1, 0x01, auth},
      {"tag first", &request, tag_at, 0x01, auth},
      {"tag last", &request, request.size() - 1, 0x80, auth},
      {"answer's salt", &answer, 20, 0x01, auth_answer},
      {"answer's time", &answer, 12, 0x01, auth_answer},
      {"answer's ciphertext", &answer, 36, 0x01, auth_answer},
      {"answer's tag", &answer, answer.size() - 1, 0x01, auth_answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::string bad = *c.env;
    bad[c.offset] = static_cast<char>(bad[c.offset] ^ c.mask);
    EXPECT_EQ(OpenError(codec, bad, c.env == &answer ? &kRequestSalt : nullptr), c.error);
  }

  // The answer opens only for the request whose salt it was sealed with.
  Salt other = kRequestSalt;
  other[7] ^= 1;
  EXPECT_EQ(OpenError(codec, answer, &kRequestSalt), "opened");
  EXPECT_EQ(OpenError(codec, answer, &other), auth_answer);
  // The answer flag is compared with what the caller expects before the tag is checked, so a
  // mix-up gets its own text.
  EXPECT_EQ(OpenError(codec, answer, nullptr),
            "Invalid envelope: an answer envelope where a request was expected");
  EXPECT_EQ(OpenError(codec, request, &kRequestSalt),
            "Invalid envelope: a request envelope where an answer was expected");
  // Clearing the answer bit does not make an answer a request: the tag covers the flags.
  std::string unbound = answer;
  unbound[5] = static_cast<char>(unbound[5] & ~2);
  EXPECT_EQ(OpenError(codec, unbound, nullptr), auth);

  EnvelopeCodec other_key(Keys("0123456789ABCDEE"), EnvelopeOptions{});
  EXPECT_EQ(OpenError(other_key, request, nullptr), auth);

  // Nothing of a payload whose tag failed is left in the output.
  std::string bad = answer;
  bad[36] ^= 1;
  std::string out;
  EXPECT_THROW(codec.Open(bad, out, &kRequestSalt), DecodeException);
  EXPECT_EQ(out, "");
}

TEST(EnvelopeV2, LengthAndAuthenticatedButMalformedPayloads) {
  auto keys = Keys();
  EnvelopeCodec codec(keys, EnvelopeOptions{});
  const std::string small = Zstd("hello, world");
  // 52 bytes is the least: 36 of header and 16 of tag around an empty payload.
  EXPECT_EQ(OpenError(codec, Craft2(*keys, 0, 0, "").substr(0, 51), nullptr),
            "Invalid envelope: too short (51 bytes)");
  struct Case {
    const char* name;
    uint8_t flags;
    uint32_t plain_size;
    std::string payload;
    std::string error;
  };
  // There are no padding cases, since the payload is as long as the ciphertext. An empty
  // compressed payload is refused even with a plain size of 0, because it holds no complete frame.
  const std::vector<Case> cases = {
      {"plain size differs", 0, 6, "abcdefg",
       "Invalid envelope: payload size differs from the plain size"},
      {"compressed but empty", 1, 0, "", "Invalid envelope: compressed payload is cut short"},
      {"not a zstd frame", 1, 7, "abcdefg",
       "Invalid envelope: decompression failed: Unknown frame descriptor"},
      {"frame cut short", 1, 12, small.substr(0, small.size() - 2),
       "Invalid envelope: compressed payload is cut short"},
      {"frame produces less", 1, 13, small,
       "Invalid envelope: decompressed size 12 differs from the plain size 13"},
      {"bytes after the frame", 1, 12, small + "zz",
       "Invalid envelope: bytes follow the compressed frame"},
      {"plain size over the limit", 1, 0x80000000u, small,
       "Invalid envelope: plain size 2147483648 exceeds the limit of 2147483647 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenError(codec, Craft2(*keys, c.flags, c.plain_size, c.payload), nullptr),
              c.error);
  }
  EXPECT_EQ(codec.Open(Craft2(*keys, 1, 12, small)), "hello, world");
  EXPECT_EQ(codec.Open(Craft2(*keys, 0, 0, "")), "");

  // A bomb: counted before the output is sized, as in version 1.
  const std::string frame = Zstd(std::string(64 << 20, '\0'));
  g_largest_allocation = 0;
  EXPECT_EQ(OpenError(codec, Craft2(*keys, 1, 1u << 30, frame), nullptr),
            "Invalid envelope: decompressed size 67108864 differs from the plain size 1073741824");
  EXPECT_LT(g_largest_allocation.load(), size_t{1} << 20);
}

TEST(EnvelopeV2, AcceptedVersionsAreCheckedBeforeAnyCryptography) {
  auto keys = Keys();
  EnvelopeCodec sender(keys, EnvelopeOptions{});
  const std::string v1 = sender.Seal("m");
  std::string v2;
  sender.Seal("m", v2, V2());
  EnvelopeOptions only1, only2;
  only1.accept_version2 = false;
  only2.accept_version1 = false;
  EnvelopeCodec r1(keys, only1), r2(keys, only2);
  EXPECT_EQ(r1.Open(v1), "m");
  EXPECT_EQ(OpenError(r1, v2), "Invalid envelope: version 2 is not accepted here");
  EXPECT_EQ(r2.Open(v2), "m");
  EXPECT_EQ(OpenError(r2, v1), "Invalid envelope: version 1 is not accepted here");

  // Version 1 is unchanged by the version-2 parameters.
  SealParams p;
  // SealParams starts out as version 1, where an answer's salt has no place: the envelope keeps
  // its 60 bytes, and opening it with a salt passed in is no error.
  p.answer_to = &kRequestSalt;
  std::string sealed;
  const EnvelopeInfo info = sender.Seal("m", sealed, p);
  EXPECT_EQ(info.version, 1);
  EXPECT_EQ(sealed.size(), 60u);
  EXPECT_EQ(sender.Open(sealed, sealed, &kRequestSalt).version, 1);
  p.version = 3;
  EXPECT_THROW(sender.Seal("m", sealed, p), Exception);
}

// A streamed seal reads its message in pieces of any size and writes one envelope that
// Open reads as it reads Seal's: byte for byte Seal's when uncompressed (same IV, salt and
// time), the same message when compressed, in both versions and for answers.
TEST(EnvelopeStreamed, SealsWhatSealSealsPieceByPiece) {
  struct Case {
    size_t size;
    bool random;
    bool use_compression;
  };
  const std::vector<Case> cases = {
      {0, false, true},         {7, false, true},          {4095, false, true},
      {4096, false, true},      {4096, false, false},      {(256 << 10) + 5, true, false},
      {(256 << 10) + 5, true, true}, {(3 << 20) + 1, false, true}, {(3 << 20) + 1, true, true},
  };
  const uint8_t iv[kIvSize] = {9, 8, 7, 6, 5, 4, 3, 2};
  const Salt salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto keys = Keys();
  for (const Case& c : cases) {
    const std::string msg = c.random ? RandomBytes(c.size) : TableText(c.size);
    for (const uint8_t version : {kEnvelopeVersion, kEnvelopeVersionAes}) {
      SCOPED_TRACE("size " + std::to_string(c.size) + (c.random ? " random" : " text") +
                   (c.use_compression ? " compressed" : " plain") + " version " +
                   std::to_string(version));
      EnvelopeOptions opt;
      opt.use_compression = c.use_compression;
      EnvelopeCodec sender(keys, opt);
      SealParams p;
      p.version = version;
      p.answer_to = &kRequestSalt;
      p.fixed_iv = iv;
      p.fixed_salt = &salt;
      p.fixed_time_us = 1700000000000000;
      // Pieces of odd sizes: never a whole block of either cipher at a time.
      size_t at = 0, turn = 0;
      const MessageSource read = [&](char* into, size_t n) {
        // The piece is the least of the room offered, the bytes left and a size that varies with
        // each turn: 1, then 7920, then 15839, at most 300001. At the end of the message it
        // returns 0.
        n = std::min({n, msg.size() - at, size_t{1} + (turn++ * 7919) % 300001});
        std::memcpy(into, msg.data() + at, n);
        at += n;
        return n;
      };
      std::string streamed;
      // The output can only be appended to, and the plain size is in the header at its start, so
      // the size must be known before reading.
      const EnvelopeInfo info = sender.SealStreamed(
          msg.size(), read, [&](std::string_view b) { streamed.append(b); }, p);
      EXPECT_EQ(at, msg.size());
      std::string whole;
      const EnvelopeInfo whole_info = sender.Seal(msg, whole, p);
      EXPECT_EQ(info.salt, whole_info.salt);
      EXPECT_EQ(info.time_us, whole_info.time_us);
      const bool compressed = c.use_compression && c.size >= 4096;
      ASSERT_GE(streamed.size(), 8u);
      EXPECT_EQ(streamed[5] & kFlagCompressed, compressed ? kFlagCompressed : 0);
      if (!compressed) {
        // Compressed streams may be split into blocks differently, so there only the opened
        // message is compared.
        EXPECT_EQ(streamed, whole);
      }
      std::string out;
      EnvelopeCodec receiver(keys, EnvelopeOptions{});
      receiver.Open(streamed, out, &kRequestSalt);
      // EXPECT_TRUE keeps a failure from printing messages of up to 3 MiB.
      EXPECT_TRUE(out == msg);
    }
  }
}

TEST(EnvelopeStreamed, HoldsNoLargeBufferAndRefusesAShortSource) {
  auto keys = Keys();
  EnvelopeCodec sender(keys, EnvelopeOptions{});
  // Random bytes do not shrink, so the envelope is over 16 MiB and a buffer for the whole of it
  // would show.
  const std::string msg = RandomBytes(16 << 20);
  size_t at = 0;
  const MessageSource read = [&](char* into, size_t n) {
    n = std::min(n, msg.size() - at);
    std::memcpy(into, msg.data() + at, n);
    at += n;
    return n;
  };
  uint64_t written = 0;
  SealParams p;
  g_largest_allocation.store(0);
  // The sink only counts, so that no growing output string of the test enters the measurement.
  sender.SealStreamed(msg.size(), read, [&](std::string_view b) { written += b.size(); }, p);
  EXPECT_LT(g_largest_allocation.load(), size_t{1} << 20);
  EXPECT_GT(written, msg.size());

  // A source that ends early, or a version that does not exist, stops the seal.
  at = msg.size() - 10;
  // The source holds at by reference, so setting it moves the source: ten bytes are left of the
  // 100 announced.
  EXPECT_THROW(sender.SealStreamed(100, read, [](std::string_view) {}, p), Exception);
  at = 0;
  p.version = 3;
  EXPECT_THROW(sender.SealStreamed(msg.size(), read, [](std::string_view) {}, p), Exception);
  // The codec seals as before afterwards.
  p.version = kEnvelopeVersion;
  at = 0;
  std::string streamed;
  sender.SealStreamed(msg.size(), read, [&](std::string_view b) { streamed.append(b); }, p);
  EXPECT_TRUE(EnvelopeCodec(keys, EnvelopeOptions{}).Open(streamed) == msg);
  EXPECT_EQ(sender.Open(sender.Seal(TableText(10000))), TableText(10000));
}

}  // namespace
}  // namespace kdx::wire
