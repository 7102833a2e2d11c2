// Fuzzes EnvelopeCodec::Open. Input byte 0 picks the mode:
//   even: the rest is an envelope, opened as it is (header and tag checks);
//   odd:  the rest is [flags][plain size: 4 bytes][payload], sealed here into an envelope
//         with a valid tag, so that decryption, padding, the size limit and decompression
//         see arbitrary plaintext (the payload is used as the padded plaintext when its
//         length is a multiple of 8, else it is padded correctly).
// Open must either return or throw kdx::DecodeException.

#include <cstring>
#include <string>

#include "kdx/exception.h"
#include "wire/envelope.h"

using kdx::wire::EnvelopeCodec;
using kdx::wire::EnvelopeKeys;

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kdx::wire::EnvelopeOptions options;
  options.max_plain_size = 64u << 20;  // keep a run's memory in bounds
  static EnvelopeCodec codec(Keys(), options);
  std::string envelope = (data[0] & 1)
                             ? Seal(*Keys(), data + 1, size - 1)
                             : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string out;
  try {
    codec.Open(envelope, out);
  } catch (const kdx::DecodeException&) {
  }
  return 0;
}
