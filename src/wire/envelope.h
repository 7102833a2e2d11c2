// The envelope around every request and answer body (docs/wire-format.md, "Envelope"):
// optional zstd compression, Blowfish-CBC encryption and an HMAC-SHA256 tag over the
// header and ciphertext, checked in constant time before anything is decrypted.
#ifndef KDX_WIRE_ENVELOPE_H_
#define KDX_WIRE_ENVELOPE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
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

  // Blowfish-CBC over `n` bytes (a multiple of 8) from `in` to `out`, which may be the same
  // buffer; `iv` (kIvSize bytes) is the chaining value and holds the last ciphertext block
  // afterwards, so a long run may be processed piece by piece.
  void EncryptCbc(uint8_t* iv, size_t n, uint8_t* out, const uint8_t* in) const;
  void DecryptCbc(uint8_t* iv, size_t n, uint8_t* out, const uint8_t* in) const;
  // HMAC-SHA256 of the `n` bytes at `data` under the MAC key, into kEnvelopeTagSize bytes.
  void Tag(const uint8_t* data, size_t n, uint8_t* tag) const;

 private:
  struct Schedules;  // the cipher's key schedule and the keyed MAC state (envelope.cc)
  std::unique_ptr<const Schedules> schedules_;
};

struct EnvelopeOptions {
  bool use_compression = true;
  size_t min_size_for_compression = 4096;
  // Largest plain size this side accepts when opening (client 2 GiB - 1, service 256 MiB).
  uint64_t max_plain_size = 0x7FFFFFFF;
};

// Seals and opens envelopes with one set of keys. Holds reusable compression contexts and
// scratch space, so one codec serves one thread at a time.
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
  std::string Seal(std::string_view message) {
    std::string out;
    Seal(message, out);
    return out;
  }

  // Replaces `out` with the message inside `envelope`, checking in the order of
  // docs/wire-format.md ("Opening"). Throws kdx::DecodeException with a text saying which
  // check failed; `out` is then unspecified. Never allocates a claimed size on trust: a
  // plain size up to sixteen times the compressed payload (at least 64 KiB) is allocated
  // at once; a larger one only after a first pass has shown that the frame produces
  // exactly that many bytes. zstd's window is bounded by the plain size.
  void Open(std::string_view envelope, std::string& out);
  std::string Open(std::string_view envelope) {
    std::string out;
    Open(envelope, out);
    return out;
  }

  const EnvelopeOptions& options() const { return options_; }
  void set_options(const EnvelopeOptions& options) { options_ = options; }

 private:
  // Decrypts the `n` bytes of `ciphertext` (CBC chaining value `iv`, updated) and
  // decompresses the first `payload_size` of them into `out`: piece by piece in one pass,
  // or, for a payload that claims to expand more than sixteenfold, whole and in two passes
  // (count, then write).
  void Decompress(const uint8_t* ciphertext, size_t n, uint8_t* iv, size_t payload_size,
                  uint32_t plain_size, std::string& out);

  std::shared_ptr<const EnvelopeKeys> keys_;
  EnvelopeOptions options_;
  ZSTD_CCtx_s* cctx_ = nullptr;
  ZSTD_DCtx_s* dctx_ = nullptr;
  std::string scratch_;
};

}  // namespace kdx::wire

#endif  // KDX_WIRE_ENVELOPE_H_
