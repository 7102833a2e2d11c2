// The client module's stored initial configuration: what every new TClientDataModule starts
// from (kdx::SetInitialSettings / kdx::InitialSettings, declared in kdx/settings.h). The only
// configuration of the library, guarded by a mutex.
#include <mutex>

#include "kdx/exception.h"
#include "kdx/settings.h"
#include "transport/http_channel.h"
#include "wire/envelope.h"

namespace kdx {
namespace {

std::mutex g_mu;

TransportSettings& Stored() {
  static TransportSettings settings;  // guarded by g_mu
  return settings;
}

}  // namespace

void SetInitialSettings(const TransportSettings& settings) {
  // Checked here so that every later module can be created from them. The key text never
  // appears in an error.
  if (!transport::IsValidTargetURL(settings.target_url))
    throw Exception(transport::kInvalidURLMessage);
  if (!wire::EnvelopeKeys::IsValidKeyText(settings.key_text))
    throw Exception("Invalid key text: 8 to 112 hexadecimal characters, an even number");
  if (settings.timeout_ms <= 0) throw Exception("Invalid time-out: it must be positive");
  if (settings.max_answer_size == 0)
    throw Exception("Invalid answer size limit: it must be positive");
  if (settings.cipher != Cipher::Blowfish && settings.cipher != Cipher::Aes256Gcm)
    throw Exception("Invalid cipher: it must be Blowfish or Aes256Gcm");
  std::lock_guard lock(g_mu);
  Stored() = settings;
}

TransportSettings InitialSettings() {
  std::lock_guard lock(g_mu);
  return Stored();
}

}  // namespace kdx
