// kdx::TransportSettings: what a new client module starts from. The defaults are the
// stored initial configuration. SetInitialSettings changes what modules created afterwards
// start from; both functions are safe to call from any thread.
#ifndef KDX_SETTINGS_H_
#define KDX_SETTINGS_H_

#include <cstdint>
#include <string>

#include "kdx/export.h"

namespace kdx {

// The key text shared with the service by default. Deployments set their own.
inline constexpr const char* kDefaultKeyText = "8A4F2C71";

// The cipher of the envelopes a client seals its requests in (the service answers in the
// same one). Blowfish: envelope version 1, Blowfish-CBC with an HMAC-SHA256 tag, which
// every service understands. Aes256Gcm: envelope version 2, AES-256-GCM with a key per
// envelope; the service refuses a request sent again or sealed too far from its own clock
// (clocks of client and service must agree within the service's replay window, 300 s by
// default), and an answer opens only for the request it answers.
enum class Cipher { Blowfish, Aes256Gcm };

struct TransportSettings {
  std::string target_url = "http://localhost:8000/BIN";
  std::string user_agent = "RemObjects SDK";
  // Time-out in milliseconds: a call fails when nothing has been sent or received for
  // that long, or when its transfer (request and answer) takes longer than that.
  int64_t timeout_ms = 1200000;
  // 8 to 112 hexadecimal characters, shared with the service.
  std::string key_text = kDefaultKeyText;
  // The number under which the service holds key_text (written in every envelope): 0 is
  // the service's default key; a service of several keys gives each its own number and
  // grants.
  uint16_t key_number = 0;
  bool use_compression = true;
  uint32_t min_size_for_compression = 4096;
  // false: a new HTTP connection per call; true: reuse one between calls.
  bool keep_connection = false;
  // Certificate and host name checks for https.
  bool verify_tls = true;
  // A PEM file of the certificate authorities trusted for https; empty: the system's.
  std::string tls_ca_file;
  // Largest answer (plain message size) accepted, in bytes.
  uint64_t max_answer_size = 0x7FFFFFFF;
  // The cipher of the envelopes (see Cipher above).
  Cipher cipher = Cipher::Blowfish;
  // Ask the service for streamed answers (an answer in frames, each its own envelope, that
  // the client opens and loads as they arrive); a service that does not stream answers
  // whole as before.
  bool stream_answers = true;
};

KDX_EXPORT void SetInitialSettings(const TransportSettings& settings);
KDX_EXPORT TransportSettings InitialSettings();

}  // namespace kdx

#endif  // KDX_SETTINGS_H_
