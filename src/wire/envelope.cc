#include "wire/envelope.h"

#include <nettle/blowfish.h>
#include <nettle/cbc.h>
#include <nettle/gcm.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer (experimental in zstd 1.5)
#include <sys/random.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "kdx/exception.h"

namespace kdx::wire {
namespace {

constexpr char kCipherLabel[] = "kdx/v1/cipher";
constexpr char kMacLabel[] = "kdx/v1/mac";
constexpr char kAesLabel[] = "kdx/v2/aes";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void PutI64(uint8_t* p, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
int64_t GetI64(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = u << 8 | p[i];
  return static_cast<int64_t>(u);
}

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The GCM state of one version-2 envelope: its derived key, a zero nonce (every envelope
// has a key of its own) and the authenticated data (the header, then for an answer the
// request's salt). Wiped when it goes out of scope.
class EnvelopeGcm {
 public:
  EnvelopeGcm(const EnvelopeKeys& keys, const uint8_t* header, const Salt* answer_to) {
    uint8_t key[32];
    keys.AesKey(SaltAt(header), key);
    gcm_aes256_set_key(&ctx_, key);
    explicit_bzero(key, sizeof key);
    static constexpr uint8_t kZeroNonce[GCM_IV_SIZE] = {};
    gcm_aes256_set_iv(&ctx_, sizeof kZeroNonce, kZeroNonce);
    // GCM takes the authenticated data in one call (only the last piece may be partial).
    uint8_t aad[kAesHeaderSize + kSaltSize];
    std::memcpy(aad, header, kAesHeaderSize);
    size_t aad_size = kAesHeaderSize;
    if (answer_to) {
      std::memcpy(aad + kAesHeaderSize, answer_to->data(), kSaltSize);
      aad_size += kSaltSize;
    }
    gcm_aes256_update(&ctx_, aad_size, aad);
  }
  ~EnvelopeGcm() { explicit_bzero(&ctx_, sizeof ctx_); }
  EnvelopeGcm(const EnvelopeGcm&) = delete;
  EnvelopeGcm& operator=(const EnvelopeGcm&) = delete;

  void Encrypt(size_t n, uint8_t* out, const uint8_t* in) { gcm_aes256_encrypt(&ctx_, n, out, in); }
  void Decrypt(size_t n, uint8_t* out, const uint8_t* in) { gcm_aes256_decrypt(&ctx_, n, out, in); }
  void Digest(uint8_t* tag) { gcm_aes256_digest(&ctx_, kGcmTagSize, tag); }

  static Salt SaltAt(const uint8_t* header) {
    Salt salt;
    std::memcpy(salt.data(), header + 20, kSaltSize);
    return salt;
  }

 private:
  gcm_aes256_ctx ctx_;
};

[[noreturn]] void Reject(const std::string& why) {
  throw DecodeException("Invalid envelope: " + why);
}

void FillRandom(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Exception("Cannot obtain random bytes for the envelope IV");
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }
const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

struct EnvelopeKeys::Schedules {
  blowfish_ctx cipher;
  hmac_sha256_ctx mac;  // keyed; copied for every tag
  hmac_sha256_ctx kdf;  // keyed with K; copied for every version-2 envelope key
};

bool EnvelopeKeys::IsValidKeyText(std::string_view key_text) {
  if (key_text.size() < 8 || key_text.size() > 112 || key_text.size() % 2 != 0) return false;
  return std::all_of(key_text.begin(), key_text.end(), [](char c) { return HexValue(c) >= 0; });
}

bool EnvelopeKeys::SameKeys(const EnvelopeKeys& other) const {
  static constexpr uint8_t kProbe[16] = {'k', 'd', 'x', ' ', 'k', 'e', 'y', ' ',
                                         'p', 'r', 'o', 'b', 'e', ' ', '0', '1'};
  uint8_t a[kEnvelopeTagSize], b[kEnvelopeTagSize];
  Tag(kProbe, sizeof kProbe, a);
  other.Tag(kProbe, sizeof kProbe, b);
  return memeql_sec(a, b, sizeof a) != 0;
}

EnvelopeKeys::EnvelopeKeys(std::string_view key_text) {
  if (!IsValidKeyText(key_text))
    throw Exception(
        "Invalid key text: it must hold 8 to 112 hexadecimal characters, an even number of them");
  uint8_t k[56];
  size_t klen = key_text.size() / 2;
  for (size_t i = 0; i < klen; ++i)
    k[i] = static_cast<uint8_t>(HexValue(key_text[2 * i]) << 4 | HexValue(key_text[2 * i + 1]));

  hmac_sha256_ctx derive;
  uint8_t cipher_key[SHA256_DIGEST_SIZE];
  uint8_t mac_key[SHA256_DIGEST_SIZE];
  hmac_sha256_set_key(&derive, klen, k);
  hmac_sha256_update(&derive, sizeof kCipherLabel - 1, reinterpret_cast<const uint8_t*>(kCipherLabel));
  hmac_sha256_digest(&derive, sizeof cipher_key, cipher_key);
  hmac_sha256_set_key(&derive, klen, k);
  hmac_sha256_update(&derive, sizeof kMacLabel - 1, reinterpret_cast<const uint8_t*>(kMacLabel));
  hmac_sha256_digest(&derive, sizeof mac_key, mac_key);

  // The result only flags a "weak" key (repeated S-box entries); the schedule is complete
  // either way, and every peer must accept every derived key, so it is not checked.
  auto schedules = std::make_unique<Schedules>();
  blowfish128_set_key(&schedules->cipher, cipher_key);
  hmac_sha256_set_key(&schedules->mac, sizeof mac_key, mac_key);
  hmac_sha256_set_key(&schedules->kdf, klen, k);
  schedules_ = std::move(schedules);
  // Leave no copy of key material on the stack.
  volatile uint8_t* wipe[] = {k, cipher_key, mac_key};
  size_t sizes[] = {sizeof k, sizeof cipher_key, sizeof mac_key};
  for (int i = 0; i < 3; ++i)
    for (size_t j = 0; j < sizes[i]; ++j) wipe[i][j] = 0;
  std::memset(&derive, 0, sizeof derive);
}

EnvelopeKeys::~EnvelopeKeys() {
  if (schedules_) explicit_bzero(const_cast<Schedules*>(schedules_.get()), sizeof(Schedules));
}

void EnvelopeKeys::AesKey(const Salt& salt, uint8_t key[32]) const {
  hmac_sha256_ctx kdf = schedules_->kdf;
  hmac_sha256_update(&kdf, sizeof kAesLabel - 1, reinterpret_cast<const uint8_t*>(kAesLabel));
  hmac_sha256_update(&kdf, salt.size(), salt.data());
  hmac_sha256_digest(&kdf, SHA256_DIGEST_SIZE, key);
  explicit_bzero(&kdf, sizeof kdf);
}

void EnvelopeKeys::EncryptCbc(uint8_t* iv, size_t n, uint8_t* out, const uint8_t* in) const {
  cbc_encrypt(&schedules_->cipher, reinterpret_cast<nettle_cipher_func*>(blowfish_encrypt), 8, iv,
              n, out, in);
}

void EnvelopeKeys::DecryptCbc(uint8_t* iv, size_t n, uint8_t* out, const uint8_t* in) const {
  cbc_decrypt(&schedules_->cipher, reinterpret_cast<nettle_cipher_func*>(blowfish_decrypt), 8, iv,
              n, out, in);
}

void EnvelopeKeys::Tag(const uint8_t* data, size_t n, uint8_t* tag) const {
  hmac_sha256_ctx mac = schedules_->mac;
  hmac_sha256_update(&mac, n, data);
  hmac_sha256_digest(&mac, kEnvelopeTagSize, tag);
}

EnvelopeCodec::EnvelopeCodec(std::shared_ptr<const EnvelopeKeys> keys, EnvelopeOptions options)
    : keys_(std::move(keys)), options_(options) {}

std::optional<uint16_t> EnvelopeCodec::KeyNumberOf(std::string_view envelope) {
  if (envelope.size() < 8 || std::memcmp(envelope.data(), kEnvelopeMagic, 4) != 0)
    return std::nullopt;
  return GetU16(Bytes(envelope) + 6);
}

void EnvelopeCodec::set_keys(std::shared_ptr<const EnvelopeKeys> keys) { keys_ = std::move(keys); }

EnvelopeCodec::~EnvelopeCodec() {
  ZSTD_freeCCtx(cctx_);
  ZSTD_freeDCtx(dctx_);
}

void EnvelopeCodec::Seal(std::string_view message, std::string& out, const uint8_t* fixed_iv) {
  SealV1(message, out, fixed_iv, 0);
}

EnvelopeInfo EnvelopeCodec::Seal(std::string_view message, std::string& out,
                                 const SealParams& params) {
  if (params.version == kEnvelopeVersion) {
    SealV1(message, out, params.fixed_iv, params.key_number);
    EnvelopeInfo info;
    info.key_number = params.key_number;
    return info;
  }
  if (params.version == kEnvelopeVersionAes) return SealV2(message, out, params);
  throw Exception("Unknown envelope version " + std::to_string(params.version));
}

EnvelopeInfo EnvelopeCodec::SealV2(std::string_view message, std::string& out,
                                   const SealParams& params) {
  if (message.size() > 0xFFFFFFFFu)
    throw Exception("Message too large for an envelope: " + std::to_string(message.size()) +
                    " bytes");
  const bool compress =
      options_.use_compression && message.size() >= options_.min_size_for_compression;
  size_t n;  // ciphertext size = payload size (GCM needs no padding)
  if (compress) {
    if (!cctx_) cctx_ = ZSTD_createCCtx();
    const size_t bound = ZSTD_compressBound(message.size());
    out.resize(kAesHeaderSize + bound + kGcmTagSize);
    n = ZSTD_compressCCtx(cctx_, out.data() + kAesHeaderSize, bound, message.data(),
                          message.size(), 1);
    if (ZSTD_isError(n))
      throw Exception(std::string("Compression failed: ") + ZSTD_getErrorName(n));
  } else {
    n = message.size();
    out.resize(kAesHeaderSize + n + kGcmTagSize);
  }

  EnvelopeInfo info;
  info.version = kEnvelopeVersionAes;
  info.key_number = params.key_number;
  info.answer = params.answer_to != nullptr;
  info.time_us = params.fixed_time_us ? *params.fixed_time_us : NowMicros();
  if (params.fixed_salt)
    info.salt = *params.fixed_salt;
  else
    FillRandom(info.salt.data(), info.salt.size());

  uint8_t* p = Bytes(out);
  std::memcpy(p, kEnvelopeMagic, 4);
  p[4] = kEnvelopeVersionAes;
  p[5] = static_cast<uint8_t>((compress ? kFlagCompressed : 0) | (info.answer ? kFlagAnswer : 0));
  PutU16(p + 6, info.key_number);
  PutU32(p + 8, static_cast<uint32_t>(message.size()));
  PutI64(p + 12, info.time_us);
  std::memcpy(p + 20, info.salt.data(), kSaltSize);

  EnvelopeGcm gcm(*keys_, p, params.answer_to);
  uint8_t* ct = p + kAesHeaderSize;
  // Uncompressed, the cipher reads the caller's bytes straight; compressed, it works in place.
  gcm.Encrypt(n, ct, compress ? ct : Bytes(message));
  gcm.Digest(ct + n);
  out.resize(kAesHeaderSize + n + kGcmTagSize);
  return info;
}

void EnvelopeCodec::SealV1(std::string_view message, std::string& out, const uint8_t* fixed_iv,
                           uint16_t key_number) {
  if (message.size() > 0xFFFFFFFFu)
    throw Exception("Message too large for an envelope: " + std::to_string(message.size()) +
                    " bytes");
  const bool compress =
      options_.use_compression && message.size() >= options_.min_size_for_compression;

  size_t payload_size;
  if (compress) {
    if (!cctx_) cctx_ = ZSTD_createCCtx();
    size_t bound = ZSTD_compressBound(message.size());
    out.resize(kEnvelopeHeaderSize + bound + 8 + kEnvelopeTagSize);
    payload_size = ZSTD_compressCCtx(cctx_, out.data() + kEnvelopeHeaderSize, bound,
                                     message.data(), message.size(), 1);
    if (ZSTD_isError(payload_size))
      throw Exception(std::string("Compression failed: ") + ZSTD_getErrorName(payload_size));
  } else {
    payload_size = message.size();
    out.resize(kEnvelopeHeaderSize + payload_size + 8 + kEnvelopeTagSize);
  }
  const size_t pad = 8 - payload_size % 8;
  const size_t n = payload_size + pad;

  uint8_t* p = Bytes(out);
  std::memcpy(p, kEnvelopeMagic, 4);
  p[4] = kEnvelopeVersion;
  p[5] = compress ? kFlagCompressed : 0;
  PutU16(p + 6, key_number);
  PutU32(p + 8, static_cast<uint32_t>(message.size()));
  if (fixed_iv)
    std::memcpy(p + 12, fixed_iv, kIvSize);
  else
    FillRandom(p + 12, kIvSize);

  uint8_t iv[kIvSize];
  std::memcpy(iv, p + 12, kIvSize);
  uint8_t* ct = p + kEnvelopeHeaderSize;
  if (compress) {
    std::memset(ct + payload_size, static_cast<int>(pad), pad);
    keys_->EncryptCbc(iv, n, ct, ct);
  } else {
    // Encrypt whole blocks straight from the caller's bytes; only the last block is padded.
    const size_t whole = payload_size - payload_size % 8;
    if (whole) keys_->EncryptCbc(iv, whole, ct, Bytes(message));
    uint8_t last[8];
    const size_t rest = payload_size - whole;
    std::memcpy(last, message.data() + whole, rest);
    std::memset(last + rest, static_cast<int>(pad), pad);
    keys_->EncryptCbc(iv, 8, ct + whole, last);
  }

  keys_->Tag(p, kEnvelopeHeaderSize + n, p + kEnvelopeHeaderSize + n);
  out.resize(kEnvelopeHeaderSize + n + kEnvelopeTagSize);
}

EnvelopeInfo EnvelopeCodec::SealStreamed(uint64_t message_size, const MessageSource& read,
                                         const EnvelopeSink& write, const SealParams& params) {
  const bool v2 = params.version == kEnvelopeVersionAes;
  if (!v2 && params.version != kEnvelopeVersion)
    throw Exception("Unknown envelope version " + std::to_string(params.version));
  if (message_size > 0xFFFFFFFFu)
    throw Exception("Message too large for an envelope: " + std::to_string(message_size) +
                    " bytes");
  const bool compress =
      options_.use_compression && message_size >= options_.min_size_for_compression;

  // The header, as SealV1 and SealV2 write it.
  EnvelopeInfo info;
  info.version = params.version;
  uint8_t header[kAesHeaderSize] = {};
  std::memcpy(header, kEnvelopeMagic, 4);
  header[4] = params.version;
  PutU32(header + 8, static_cast<uint32_t>(message_size));
  size_t header_size;
  if (v2) {
    info.answer = params.answer_to != nullptr;
    info.time_us = params.fixed_time_us ? *params.fixed_time_us : NowMicros();
    if (params.fixed_salt)
      info.salt = *params.fixed_salt;
    else
      FillRandom(info.salt.data(), info.salt.size());
    header[5] = static_cast<uint8_t>((compress ? kFlagCompressed : 0) |
                                     (info.answer ? kFlagAnswer : 0));
    PutI64(header + 12, info.time_us);
    std::memcpy(header + 20, info.salt.data(), kSaltSize);
    header_size = kAesHeaderSize;
  } else {
    header[5] = compress ? kFlagCompressed : 0;
    if (params.fixed_iv)
      std::memcpy(header + 12, params.fixed_iv, kIvSize);
    else
      FillRandom(header + 12, kIvSize);
    header_size = kEnvelopeHeaderSize;
  }
  std::optional<EnvelopeGcm> gcm;
  hmac_sha256_ctx mac;
  uint8_t iv[kIvSize];
  struct Wipe {
    hmac_sha256_ctx* mac;
    ~Wipe() { explicit_bzero(mac, sizeof *mac); }
  } wipe{&mac};
  if (v2) {
    gcm.emplace(*keys_, header, params.answer_to);
  } else {
    mac = keys_->schedules_->mac;
    hmac_sha256_update(&mac, header_size, header);
    std::memcpy(iv, header + 12, kIvSize);
  }
  write(std::string_view(reinterpret_cast<const char*>(header), header_size));

  // Payload bytes are encrypted in whole 16-byte blocks (a multiple of both ciphers'
  // blocks, as GCM needs for every piece but the last) as they come; the rest waits for
  // more or for the end, where version 1 pads it as SealV1 does.
  constexpr size_t kPiece = 256 * 1024;
  std::string pending;
  pending.reserve(2 * kPiece);
  uint64_t payload = 0;
  const auto emit = [&](bool last) {
    if (last && !v2) {
      const size_t pad = 8 - payload % 8;
      pending.append(pad, static_cast<char>(pad));
    }
    const size_t n = last ? pending.size() : pending.size() - pending.size() % 16;
    if (n == 0) return;
    uint8_t* p = Bytes(pending);
    if (v2) {
      gcm->Encrypt(n, p, p);
    } else {
      keys_->EncryptCbc(iv, n, p, p);
      hmac_sha256_update(&mac, n, p);
    }
    write(std::string_view(pending.data(), n));
    pending.erase(0, n);
  };

  if (compress) {
    if (!cctx_) cctx_ = ZSTD_createCCtx();
    ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setPledgedSrcSize(cctx_, message_size);
  }
  struct ResetCctx {
    ZSTD_CCtx_s* cctx;
    ~ResetCctx() {
      if (cctx) ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    }
  } reset{compress ? cctx_ : nullptr};
  std::string in_piece(static_cast<size_t>(std::min<uint64_t>(kPiece, message_size)), '\0');
  std::string out_piece(compress ? ZSTD_CStreamOutSize() : 0, '\0');
  uint64_t left = message_size;
  do {
    size_t got = 0;
    if (left) {
      const size_t ask = static_cast<size_t>(std::min<uint64_t>(kPiece, left));
      got = read(in_piece.data(), ask);
      if (got == 0 || got > ask)
        throw Exception("The message to seal ended " + std::to_string(left) +
                        " bytes before its size");
      left -= got;
    }
    if (!compress) {
      pending.append(in_piece.data(), got);
      payload += got;
      emit(false);
      continue;
    }
    ZSTD_inBuffer in{in_piece.data(), got, 0};
    const ZSTD_EndDirective mode = left ? ZSTD_e_continue : ZSTD_e_end;
    for (;;) {
      ZSTD_outBuffer o{out_piece.data(), out_piece.size(), 0};
      const size_t remaining = ZSTD_compressStream2(cctx_, &o, &in, mode);
      if (ZSTD_isError(remaining))
        throw Exception(std::string("Compression failed: ") + ZSTD_getErrorName(remaining));
      pending.append(out_piece.data(), o.pos);
      payload += o.pos;
      emit(false);
      if (mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size) break;
    }
  } while (left);
  emit(true);

  uint8_t tag[kEnvelopeTagSize];
  size_t tag_size;
  if (v2) {
    gcm->Digest(tag);
    tag_size = kGcmTagSize;
  } else {
    hmac_sha256_digest(&mac, kEnvelopeTagSize, tag);
    tag_size = kEnvelopeTagSize;
  }
  write(std::string_view(reinterpret_cast<const char*>(tag), tag_size));
  return info;
}

EnvelopeInfo EnvelopeCodec::Open(std::string_view envelope, std::string& out,
                                 const Salt* answer_to) {
  return OpenImpl(envelope, nullptr, out, answer_to, nullptr);
}

EnvelopeInfo EnvelopeCodec::OpenOwned(std::string& envelope, std::string& out,
                                      const Salt* answer_to, const PlainSizeCheck& check) {
  return OpenImpl(envelope, &envelope, out, answer_to, check ? &check : nullptr);
}

EnvelopeInfo EnvelopeCodec::OpenImpl(std::string_view envelope, std::string* owned,
                                     std::string& out, const Salt* answer_to,
                                     const PlainSizeCheck* check) {
  const uint8_t* p = Bytes(envelope);
  // The shortest envelope of either version (version 2 may carry an empty payload).
  if (envelope.size() < kAesMinSize ||
      (envelope.size() < kEnvelopeMinSize && p[4] != kEnvelopeVersionAes))
    Reject("too short (" + std::to_string(envelope.size()) + " bytes)");
  if (std::memcmp(p, kEnvelopeMagic, 4) != 0) Reject("bad magic");
  if (p[4] != kEnvelopeVersion && p[4] != kEnvelopeVersionAes)
    Reject("unsupported version " + std::to_string(p[4]));
  if ((p[4] == kEnvelopeVersion && !options_.accept_version1) ||
      (p[4] == kEnvelopeVersionAes && !options_.accept_version2))
    Reject("version " + std::to_string(p[4]) + " is not accepted here");
  if (p[4] == kEnvelopeVersionAes) return OpenV2(envelope, owned, out, answer_to, check);
  if ((p[5] & ~kFlagCompressed) != 0) Reject("unknown flags");
  const size_t n = envelope.size() - kEnvelopeHeaderSize - kEnvelopeTagSize;
  if (n == 0 || n % 8 != 0) Reject("ciphertext length is not a positive multiple of 8");

  uint8_t tag[kEnvelopeTagSize];
  keys_->Tag(p, kEnvelopeHeaderSize + n, tag);
  if (!memeql_sec(tag, p + kEnvelopeHeaderSize + n, kEnvelopeTagSize))
    Reject("authentication failed (wrong key text or altered bytes)");

  const bool compressed = (p[5] & kFlagCompressed) != 0;
  const uint32_t plain_size = GetU32(p + 8);
  const uint8_t* ct = p + kEnvelopeHeaderSize;
  uint8_t iv[kIvSize];
  std::memcpy(iv, p + 12, kIvSize);

  // The padding is in the last block, which CBC decrypts on its own (its chaining value
  // is the block before it); a compressed payload is then decrypted piece by piece as
  // the decompressor takes it, never as a whole.
  uint8_t last[8];
  uint8_t last_iv[kIvSize];
  std::memcpy(last_iv, n == 8 ? iv : ct + n - 16, kIvSize);
  keys_->DecryptCbc(last_iv, 8, last, ct + n - 8);
  const uint8_t pad = last[7];
  if (pad < 1 || pad > 8) Reject("bad padding");
  for (size_t i = 8 - pad; i < 8; ++i)
    if (last[i] != pad) Reject("bad padding");
  const size_t payload_size = n - pad;

  if (plain_size > options_.max_plain_size)
    Reject("plain size " + std::to_string(plain_size) + " exceeds the limit of " +
           std::to_string(options_.max_plain_size) + " bytes");
  if (!compressed && payload_size != plain_size)
    Reject("payload size differs from the plain size");
  if (check) (*check)(plain_size, compressed || !owned);
  if (compressed) {
    Decompress(ct, n, iv, payload_size, plain_size, out);
  } else if (owned) {
    // In place: the message takes the envelope's buffer over (the header's 20 bytes are
    // moved out of its way).
    uint8_t* at = Bytes(*owned) + kEnvelopeHeaderSize;
    keys_->DecryptCbc(iv, n, at, at);
    owned->erase(0, kEnvelopeHeaderSize);
    owned->resize(payload_size);
    out.swap(*owned);
  } else {
    out.resize(n);
    keys_->DecryptCbc(iv, n, Bytes(out), ct);
    out.resize(payload_size);
  }
  EnvelopeInfo info;
  info.key_number = GetU16(p + 6);
  return info;
}

EnvelopeInfo EnvelopeCodec::OpenV2(std::string_view envelope, std::string* owned,
                                   std::string& out, const Salt* answer_to,
                                   const PlainSizeCheck* check) {
  const uint8_t* p = Bytes(envelope);
  if ((p[5] & ~(kFlagCompressed | kFlagAnswer)) != 0) Reject("unknown flags");
  EnvelopeInfo info;
  info.version = kEnvelopeVersionAes;
  info.key_number = GetU16(p + 6);
  info.answer = (p[5] & kFlagAnswer) != 0;
  if (info.answer && !answer_to) Reject("an answer envelope where a request was expected");
  if (!info.answer && answer_to) Reject("a request envelope where an answer was expected");
  info.time_us = GetI64(p + 12);
  info.salt = EnvelopeGcm::SaltAt(p);
  const bool compressed = (p[5] & kFlagCompressed) != 0;
  const uint32_t plain_size = GetU32(p + 8);
  const size_t n = envelope.size() - kAesMinSize;
  const uint8_t* ct = p + kAesHeaderSize;

  // The whole ciphertext is decrypted and its tag compared before any byte of it is used:
  // in place when the envelope's buffer may be used, else into the output when it is the
  // message itself, or into the scratch buffer that the decompressor then reads.
  uint8_t* plain;
  if (owned) {
    plain = Bytes(*owned) + kAesHeaderSize;
  } else {
    std::string& into = compressed ? scratch_ : out;
    into.resize(n);
    plain = Bytes(into);
  }
  uint8_t tag[kGcmTagSize];
  {
    EnvelopeGcm gcm(*keys_, p, answer_to);
    gcm.Decrypt(n, plain, ct);
    gcm.Digest(tag);
  }
  if (!memeql_sec(tag, ct + n, kGcmTagSize)) {
    explicit_bzero(plain, n);
    if (!owned) (compressed ? scratch_ : out).clear();
    Reject(answer_to ? "authentication failed (wrong key text, altered bytes, or the answer to "
                       "another request)"
                     : "authentication failed (wrong key text or altered bytes)");
  }

  if (plain_size > options_.max_plain_size)
    Reject("plain size " + std::to_string(plain_size) + " exceeds the limit of " +
           std::to_string(options_.max_plain_size) + " bytes");
  if (!compressed && n != plain_size) Reject("payload size differs from the plain size");
  if (check) (*check)(plain_size, compressed);
  if (compressed) {
    if (n == 0) Reject("compressed payload is cut short");
    Decompress(plain, n, nullptr, n, plain_size, out);
  } else if (owned) {
    owned->erase(0, kAesHeaderSize);
    owned->resize(n);
    out.swap(*owned);
  }
  return info;
}

void EnvelopeCodec::ShrinkDecoder() {
  constexpr size_t kKeep = 4u << 20;
  if (scratch_.capacity() > 256 * 1024) std::string().swap(scratch_);
  if (dctx_ && ZSTD_sizeof_DCtx(dctx_) > kKeep) {
    ZSTD_freeDCtx(dctx_);
    dctx_ = nullptr;
  }
}

void EnvelopeCodec::Decompress(const uint8_t* ciphertext, size_t n, uint8_t* iv,
                               size_t payload_size, uint32_t plain_size, std::string& out) {
  if (!dctx_) dctx_ = ZSTD_createDCtx();
  // Whatever the outcome, the codec keeps no large buffer after the call (a frame may ask
  // for a window of up to 128 MiB, and the scratch may hold a whole payload).
  struct Shrink {
    EnvelopeCodec* codec;
    ~Shrink() { codec->ShrinkDecoder(); }
  } shrink{this};
  ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
  // A frame never needs a window larger than its content: bound the decoder's own buffer
  // by the plain size (between zstd's minimum 2^10 and its default ceiling 2^27), so that
  // a frame header cannot make it reserve more than the message can hold.
  int window_log = 10;
  while (window_log < 27 && (uint64_t{1} << window_log) < plain_size) ++window_log;
  ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, window_log);

  auto fail = [plain_size](size_t code) {
    const ZSTD_ErrorCode e = ZSTD_getErrorCode(code);
    if (e == ZSTD_error_dstSize_tooSmall || e == ZSTD_error_noForwardProgress_destFull)
      Reject("decompressed size exceeds the plain size " + std::to_string(plain_size));
    Reject(std::string("decompression failed: ") + ZSTD_getErrorName(code));
  };
  auto differs = [plain_size](uint64_t produced) {
    Reject("decompressed size " + std::to_string(produced) + " differs from the plain size " +
           std::to_string(plain_size));
  };
  constexpr size_t kPiece = 256 * 1024;  // a multiple of the 8-byte block

  // The claimed plain size is allocated on trust only up to sixteen times the compressed
  // payload (at least 64 KiB): what query results expand to (table text about 4x, rows of
  // mostly empty columns 10 - 13x). A payload that claims more is decompressed twice:
  // first into a small buffer that is overwritten, only to prove that the frame produces
  // exactly the plain size; then, proven, into an output of that size. So a bomb costs
  // decompression time, never memory it has not produced, and the output is allocated
  // once, at its size, with no copies while it grows.
  constexpr size_t kTrustedFloor = 64 * 1024;
  constexpr size_t kTrustedExpansion = 16;
  if (plain_size > std::max(kTrustedFloor, payload_size * kTrustedExpansion)) {
    // The payload is under a sixteenth of the plain size: keep it decrypted for both
    // passes.
    const uint8_t* payload = ciphertext;
    if (iv) {
      scratch_.resize(n);
      keys_->DecryptCbc(iv, n, Bytes(scratch_), ciphertext);
      payload = Bytes(std::string_view(scratch_));
    }
    ZSTD_DCtx_setParameter(dctx_, ZSTD_d_stableOutBuffer, 0);
    char sink[16 * 1024];
    ZSTD_inBuffer in{payload, payload_size, 0};
    uint64_t produced = 0;
    for (;;) {
      ZSTD_outBuffer o{sink, sizeof sink, 0};
      const size_t ret = ZSTD_decompressStream(dctx_, &o, &in);
      if (ZSTD_isError(ret)) fail(ret);
      produced += o.pos;
      if (produced > plain_size)
        Reject("decompressed size exceeds the plain size " + std::to_string(plain_size));
      if (ret == 0) break;  // frame complete
      // Room left in the sink and no input left: the frame needs bytes it does not have.
      if (in.pos == in.size && o.pos < o.size) Reject("compressed payload is cut short");
    }
    if (in.pos != in.size) Reject("bytes follow the compressed frame");
    if (produced != plain_size) differs(produced);

    // A fresh buffer of exactly the plain size (resize would round a reused one up to
    // twice its capacity and copy its old bytes).
    if (out.capacity() < plain_size) std::string().swap(out);
    out.resize(plain_size);
    const size_t got =
        ZSTD_decompressDCtx(dctx_, out.data(), out.size(), payload, payload_size);
    if (ZSTD_isError(got)) fail(got);
    if (got != plain_size) differs(got);
    return;
  }

  // The whole plain size is in place and the output never moves: zstd writes straight
  // into it (no copy through its own window buffer) and at most the plain size.
  if (out.capacity() < plain_size) std::string().swap(out);
  out.resize(plain_size);
  ZSTD_DCtx_setParameter(dctx_, ZSTD_d_stableOutBuffer, 1);

  // Ciphertext is decrypted into a small buffer that stays in cache while zstd reads it;
  // a payload already in plaintext is handed over whole.
  if (iv) scratch_.resize(std::min(kPiece, n));
  size_t decrypted = 0;  // ciphertext bytes decrypted so far
  size_t fed = iv ? 0 : payload_size;  // payload bytes handed to zstd so far
  ZSTD_inBuffer in{iv ? scratch_.data() : static_cast<const void*>(ciphertext),
                   iv ? 0 : payload_size, 0};
  auto refill = [&] {
    if (fed == payload_size) return false;
    const size_t take = std::min(scratch_.size(), n - decrypted);
    keys_->DecryptCbc(iv, take, Bytes(scratch_), ciphertext + decrypted);
    decrypted += take;
    const size_t usable = std::min(take, payload_size - fed);  // the padding is not fed
    fed += usable;
    in = ZSTD_inBuffer{scratch_.data(), usable, 0};
    return true;
  };

  if (iv) refill();
  size_t produced = 0;
  for (;;) {
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    size_t ret = ZSTD_decompressStream(dctx_, &o, &in);
    if (ZSTD_isError(ret)) fail(ret);
    produced = o.pos;
    if (ret == 0) break;  // frame complete
    if (in.pos == in.size && !refill()) Reject("compressed payload is cut short");
  }
  if (in.pos != in.size || fed != payload_size) Reject("bytes follow the compressed frame");
  if (produced != plain_size) differs(produced);
}

}  // namespace kdx::wire
