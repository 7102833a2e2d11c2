// Fuzzes EnvelopeCodec::Open, both envelope versions. Input byte 0 picks the mode (its
// two low bits):
//   0: the rest is an envelope, opened as a request (no request salt to bind to);
//   2: the rest is an envelope, opened as the answer to the request salt kRequestSalt;
//   1: the rest is [flags][plain size: 4 bytes][payload], sealed here into a version-1
//      envelope with a valid tag, so that decryption, padding, the size limit and
//      decompression see arbitrary plaintext (the payload is used as the padded plaintext
//      when its length is a multiple of 8, else it is padded correctly);
//   3: the same rest sealed into a version-2 envelope with a valid GCM tag (flags bit 1:
//      an answer bound to kRequestSalt, opened as such), so that the size rules and
//      decompression see arbitrary plaintext under AES-256-GCM.
// Open must either return or throw kdx::DecodeException.

#include <nettle/gcm.h>

#include <cstring>
#include <string>

#include "kdx/exception.h"
#include "wire/envelope.h"

using kdx::wire::EnvelopeCodec;
using kdx::wire::EnvelopeKeys;
using kdx::wire::Salt;

namespace {

const Salt kRequestSalt = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

std::shared_ptr<const EnvelopeKeys> Keys() {
  static auto keys = std::make_shared<const EnvelopeKeys>("00112233445566778899aabbccddeeff");
  return keys;
}

std::string Seal(const EnvelopeKeys& keys, const uint8_t* p, size_t n) {
  uint8_t flags = n > 0 ? p[0] : 0;
  uint32_t plain = 0;
  for (size_t i = 0; i < 4 && 1 + i < n; ++i) plain |= uint32_t{p[1 + i]} << (8 * i);
  std::string payload = n > 5 ? std::string(reinterpret_cast<const char*>(p + 5), n - 5) : "";
  if (payload.empty() || payload.size() % 8 != 0) {
    size_t pad = 8 - payload.size() % 8;
    payload.append(pad, static_cast<char>(pad));
  }
  std::string e = "KDXE";
  e += '\1';
  e += static_cast<char>(flags & 1);  // other flag bits are refused before the tag
  e.append(2, '\0');
  for (int i = 0; i < 4; ++i) e += static_cast<char>(plain >> (8 * i));
  uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  e.append(reinterpret_cast<const char*>(iv), 8);
  std::string ct(payload.size(), '\0');
  keys.EncryptCbc(iv, ct.size(), reinterpret_cast<uint8_t*>(ct.data()),
                  reinterpret_cast<const uint8_t*>(payload.data()));
  e += ct;
  uint8_t tag[32];
  keys.Tag(reinterpret_cast<const uint8_t*>(e.data()), e.size(), tag);
  e.append(reinterpret_cast<const char*>(tag), 32);
  return e;
}

// Version 2: the header with a fixed time and salt, the payload as it is under GCM.
std::string SealV2(const EnvelopeKeys& keys, const uint8_t* p, size_t n, bool& answer) {
  const uint8_t flags = n > 0 ? p[0] & 3 : 0;  // other flag bits are refused before GCM
  answer = (flags & 2) != 0;
  uint32_t plain = 0;
  for (size_t i = 0; i < 4 && 1 + i < n; ++i) plain |= uint32_t{p[1 + i]} << (8 * i);
  const std::string payload =
      n > 5 ? std::string(reinterpret_cast<const char*>(p + 5), n - 5) : "";
  std::string e = "KDXE";
  e += '\2';
  e += static_cast<char>(flags);
  e.append(2, '\0');
  for (int i = 0; i < 4; ++i) e += static_cast<char>(plain >> (8 * i));
  e.append(8, '\1');  // time
  const Salt salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  e.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  uint8_t key[32];
  keys.AesKey(salt, key);
  gcm_aes256_ctx gcm;
  gcm_aes256_set_key(&gcm, key);
  const uint8_t nonce[12] = {};
  gcm_aes256_set_iv(&gcm, sizeof nonce, nonce);
  std::string aad = e;
  if (answer) aad.append(reinterpret_cast<const char*>(kRequestSalt.data()), kRequestSalt.size());
  gcm_aes256_update(&gcm, aad.size(), reinterpret_cast<const uint8_t*>(aad.data()));
  std::string ct(payload.size(), '\0');
  gcm_aes256_encrypt(&gcm, ct.size(), reinterpret_cast<uint8_t*>(ct.data()),
                     reinterpret_cast<const uint8_t*>(payload.data()));
  e += ct;
  uint8_t tag[16];
  gcm_aes256_digest(&gcm, sizeof tag, tag);
  return e.append(reinterpret_cast<const char*>(tag), sizeof tag);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kdx::wire::EnvelopeOptions options;
  options.max_plain_size = 64u << 20;  // keep a run's memory in bounds
  static EnvelopeCodec codec(Keys(), options);
  std::string envelope;
  bool answer = false;
  switch (data[0] & 3) {
    case 0:
    case 2:
      envelope.assign(reinterpret_cast<const char*>(data + 1), size - 1);
      answer = (data[0] & 3) == 2;
      break;
    case 1:
      envelope = Seal(*Keys(), data + 1, size - 1);
      break;
    case 3:
      envelope = SealV2(*Keys(), data + 1, size - 1, answer);
      break;
  }
  std::string out;
  try {
    codec.Open(envelope, out, answer ? &kRequestSalt : nullptr);
  } catch (const kdx::DecodeException&) {
  }
  return 0;
}
