// The envelope around every request and answer body (docs/wire-format.md, "Envelope"), in
// two versions that share the magic, the flags' bit 0 and the plain size:
//   version 1: optional zstd compression, Blowfish-CBC encryption and an HMAC-SHA256 tag
//              over the header and ciphertext, checked in constant time before anything
//              is decrypted;
//   version 2: optional zstd compression and AES-256-GCM under a key derived for each
//              envelope from a fresh 16-byte salt; the header carries the sealing time and
//              the salt (for the receiver's replay check), and an answer's tag also covers
//              the salt of the request it answers, so it opens only for that request.
#ifndef KDX_WIRE_ENVELOPE_H_
#define KDX_WIRE_ENVELOPE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace kdx::wire {

inline constexpr char kEnvelopeMagic[4] = {'K', 'D', 'X', 'E'};
inline constexpr uint8_t kEnvelopeVersion = 1;
inline constexpr size_t kEnvelopeHeaderSize = 20;
inline constexpr size_t kEnvelopeTagSize = 32;
inline constexpr size_t kEnvelopeMinSize = kEnvelopeHeaderSize + 8 + kEnvelopeTagSize;
inline constexpr size_t kIvSize = 8;
inline constexpr uint8_t kFlagCompressed = 0x01;

// Version 2 (AES-256-GCM).
inline constexpr uint8_t kEnvelopeVersionAes = 2;
inline constexpr size_t kAesHeaderSize = 36;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kAesMinSize = kAesHeaderSize + kGcmTagSize;  // empty payload
inline constexpr size_t kSaltSize = 16;
inline constexpr uint8_t kFlagAnswer = 0x02;  // version 2 only

// The salt of a version-2 envelope: 16 random bytes, fresh for every envelope.
using Salt = std::array<uint8_t, kSaltSize>;

// What Seal sealed or Open opened, for the caller's replay check and for binding an
// answer to its request. `time_us` and `salt` are meaningful for version 2 only (zero for
// version 1, which carries neither).
struct EnvelopeInfo {
  uint8_t version = kEnvelopeVersion;
  uint16_t key_number = 0;  // bytes 6-7: the number of the key that sealed it
  bool answer = false;   // version 2: flags bit 1, bound to a request's salt
  int64_t time_us = 0;   // version 2: microseconds since 1970-01-01T00:00:00 UTC
  Salt salt{};           // version 2: the envelope's own salt
};

// How Seal builds one envelope.
struct SealParams {
  uint8_t version = kEnvelopeVersion;  // 1 or 2; any other value throws kdx::Exception
  // Written in bytes 6-7 and covered by the tag: the number under which the receiver
  // holds the codec's key text (0: the default key).
  uint16_t key_number = 0;
  // Version 2: seal as the answer to the request whose salt this is (flags bit 1; the
  // salt joins the authenticated data). Null: a request. Ignored for version 1, whose
  // answers are not bound to their requests. Not retained after the call.
  const Salt* answer_to = nullptr;
  // For test vectors only; production callers leave them unset so that every envelope
  // gets fresh random bytes and the current time.
  const uint8_t* fixed_iv = nullptr;     // version 1: kIvSize bytes
  const Salt* fixed_salt = nullptr;      // version 2
  std::optional<int64_t> fixed_time_us;  // version 2
};
// The key schedules derived from a key text. Deriving costs a Blowfish key setup (tens of
// microseconds), so a holder derives once and shares the result; the object is immutable
// and may be used from several threads at once. The key text itself is not kept. The
// cipher and MAC library stays behind this class: its types appear in no header.
class EnvelopeKeys {
 public:
  // Throws kdx::Exception when the text is not 8 to 112 hexadecimal characters of even
  // count. The text never appears in the error.
  explicit EnvelopeKeys(std::string_view key_text);
  ~EnvelopeKeys();
  EnvelopeKeys(const EnvelopeKeys&) = delete;
  EnvelopeKeys& operator=(const EnvelopeKeys&) = delete;

  static bool IsValidKeyText(std::string_view key_text);
  // Whether `other` was derived from the same key (texts that differ only in letter case
  // give the same keys): the tags of a fixed probe agree.
  bool SameKeys(const EnvelopeKeys& other) const;

  friend class EnvelopeCodec;  // a streamed seal carries the MAC state across pieces

  // Blowfish-CBC over `n` bytes (a multiple of 8) from `in` to `out`, which may be the same
  // buffer; `iv` (kIvSize bytes) is the chaining value and holds the last ciphertext block
  // afterwards, so a long run may be processed piece by piece.
  void EncryptCbc(uint8_t* iv, size_t n, uint8_t* out, const uint8_t* in) const;
  void DecryptCbc(uint8_t* iv, size_t n, uint8_t* out, const uint8_t* in) const;
  // HMAC-SHA256 of the `n` bytes at `data` under the MAC key, into kEnvelopeTagSize bytes.
  void Tag(const uint8_t* data, size_t n, uint8_t* tag) const;
  // The AES-256 key of a version-2 envelope: HMAC-SHA256(K, "kdx/v2/aes" || salt), all
  // 32 bytes, into `key`. Two hash compressions from a keyed state kept here.
  void AesKey(const Salt& salt, uint8_t key[32]) const;

 private:
  struct Schedules;  // the cipher's key schedule and the keyed MAC state (envelope.cc)
  std::unique_ptr<const Schedules> schedules_;
};

struct EnvelopeOptions {
  bool use_compression = true;
  size_t min_size_for_compression = 4096;
  // Largest plain size this side accepts when opening (client 2 GiB - 1, service 256 MiB).
  uint64_t max_plain_size = 0x7FFFFFFF;
  // Envelope versions Open accepts; another version is refused after the header check
  // ("version N is not accepted here"), before any cryptography runs.
  bool accept_version1 = true;
  bool accept_version2 = true;
};

// Told by EnvelopeCodec::OpenOwned, once an envelope has authenticated and its plain size is
// within the limit, and before anything of that size is allocated: the plain size, and
// whether a buffer of that size is about to be allocated (false when the message is opened
// inside the envelope's own buffer). It may throw to refuse the envelope; the exception
// passes through unchanged.
using PlainSizeCheck = std::function<void(uint32_t plain_size, bool new_buffer)>;

// The message of a streamed seal, read in order: writes at most `n` bytes at `into` and
// answers how many (0 only once the message has ended). May throw; the seal stops.
using MessageSource = std::function<size_t(char* into, size_t n)>;
// Takes a streamed seal's envelope, piece by piece in order. May throw; the seal stops.
using EnvelopeSink = std::function<void(std::string_view bytes)>;

// Seals and opens envelopes with one set of keys, in either version. Holds reusable
// compression contexts and scratch space, so one codec serves one thread at a time. Each
// call handles exactly one envelope; a version-2 call derives that envelope's AES key and
// GCM state on the stack (a few microseconds), nothing is kept between calls.
class EnvelopeCodec {
 public:
  EnvelopeCodec(std::shared_ptr<const EnvelopeKeys> keys, EnvelopeOptions options);
  ~EnvelopeCodec();
  EnvelopeCodec(const EnvelopeCodec&) = delete;
  EnvelopeCodec& operator=(const EnvelopeCodec&) = delete;

  // Replaces `out` with the envelope of `message`. A fixed IV is for test vectors only;
  // without one, 8 fresh random bytes are used. Throws kdx::Exception when the message is
  // too large for the format (4 GiB - 1).
  void Seal(std::string_view message, std::string& out, const uint8_t* fixed_iv = nullptr);
  // Replaces `out` with the envelope of `message` in `params.version`, and answers what it
  // sealed (a request keeps the salt to open its answer with). Throws kdx::Exception for
  // an unknown version, a message too large for the format, or when no random bytes can
  // be had.
  EnvelopeInfo Seal(std::string_view message, std::string& out, const SealParams& params);
  std::string Seal(std::string_view message) {
    std::string out;
    Seal(message, out);
    return out;
  }
  // Seal for a message too large to hold at once: the `message_size` bytes of `read` go
  // to `write` as one envelope of the form Seal makes in `params.version` (compressed by
  // the same rule, the zstd frame carrying its content size), holding a few hundred KiB
  // at a time whatever the size. The compressed bytes may differ from Seal's; Open reads
  // both alike. Throws kdx::Exception for an unknown version, a message too large for
  // the format, a source that ends before `message_size` bytes, or what `read` and
  // `write` throw; what was written then is no envelope.
  EnvelopeInfo SealStreamed(uint64_t message_size, const MessageSource& read,
                            const EnvelopeSink& write, const SealParams& params);

  // Replaces `out` with the message inside `envelope`, checking in the order of
  // docs/wire-format.md ("Opening"), and answers what it opened. Throws
  // kdx::DecodeException with a text saying which check failed; `out` is then
  // unspecified (never plaintext whose tag failed). Never allocates a claimed size on
  // trust: a plain size up to sixteen times the compressed payload (at least 64 KiB) is
  // allocated at once; a larger one only after a first pass has shown that the frame
  // produces exactly that many bytes. zstd's window is bounded by the plain size.
  //
  // `answer_to`: null when opening a request; the salt of the request sent when opening
  // its answer. For version 2 an answer envelope opened without it, and a request
  // envelope opened with it, are refused before decryption; an answer bound to another
  // salt fails the tag check. Version 1 ignores it. The caller checks the version and
  // time it is told (replay window, the version it asked for).
  EnvelopeInfo Open(std::string_view envelope, std::string& out, const Salt* answer_to = nullptr);
  std::string Open(std::string_view envelope) {
    std::string out;
    Open(envelope, out);
    return out;
  }

  // Open for a receiver that owns the envelope and needs it no more: the ciphertext is
  // decrypted inside `envelope`'s buffer, so an uncompressed message takes that buffer over
  // (no second buffer of its size) and a compressed one is read from it (no decrypted copy
  // of the payload). `check` (may be empty) is told the plain size first. `envelope` is
  // left unspecified; the caller frees it.
  EnvelopeInfo OpenOwned(std::string& envelope, std::string& out, const Salt* answer_to,
                         const PlainSizeCheck& check);

  // The key number in bytes 6-7 of `envelope`, read before anything is checked (a receiver
  // that holds several keys picks the one to open with by it); nullopt when the bytes are
  // too few or the magic is wrong. Not authenticated until Open has checked the tag.
  static std::optional<uint16_t> KeyNumberOf(std::string_view envelope);
  // The keys the next Seal and Open use (a receiver of several keys sets the number's).
  void set_keys(std::shared_ptr<const EnvelopeKeys> keys);

  const EnvelopeOptions& options() const { return options_; }
  void set_options(const EnvelopeOptions& options) { options_ = options; }

 private:
  // Decrypts the `n` bytes of `ciphertext` (CBC chaining value `iv`, updated) and
  // decompresses the first `payload_size` of them into `out`: piece by piece in one pass,
  // or, for a payload that claims to expand more than sixteenfold, whole and in two passes
  // (count, then write).
  // With `iv` null, `ciphertext` is already the plaintext payload (version 2, whose tag
  // is checked over the whole ciphertext before any of it is used).
  void Decompress(const uint8_t* ciphertext, size_t n, uint8_t* iv, size_t payload_size,
                  uint32_t plain_size, std::string& out);
  void SealV1(std::string_view message, std::string& out, const uint8_t* fixed_iv,
              uint16_t key_number);
  EnvelopeInfo SealV2(std::string_view message, std::string& out, const SealParams& params);
  // `owned`: the envelope's own buffer when it may be decrypted in place (else null).
  EnvelopeInfo OpenImpl(std::string_view envelope, std::string* owned, std::string& out,
                        const Salt* answer_to, const PlainSizeCheck* check);
  EnvelopeInfo OpenV2(std::string_view envelope, std::string* owned, std::string& out,
                      const Salt* answer_to, const PlainSizeCheck* check);
  // After a large message: frees the decoder's buffers when they have grown past a few
  // pieces, so that a codec kept by a thread between calls holds no large buffer.
  void ShrinkDecoder();

  std::shared_ptr<const EnvelopeKeys> keys_;
  EnvelopeOptions options_;
  ZSTD_CCtx_s* cctx_ = nullptr;
  ZSTD_DCtx_s* dctx_ = nullptr;
  std::string scratch_;
};

}  // namespace kdx::wire

#endif  // KDX_WIRE_ENVELOPE_H_
