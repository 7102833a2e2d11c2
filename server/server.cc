#include "server/server.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <utility>

#include "kdx/exception.h"
#include "kdx/settings.h"
#include "server/calls/salt_journal.h"
#include "server/calls/shared_salts.h"
#include "server/errors.h"

namespace kdx::server {

Server::Server(ServerConfig config) : config_(std::move(config)) {
  if (!config_.accept_envelope_v1 && !config_.accept_envelope_v2)
    throw ServerError("The service must accept envelope version 1, 2 or both");
  if (config_.key_text.empty()) config_.key_text = kDefaultKeyText;
  if (!wire::EnvelopeKeys::IsValidKeyText(config_.key_text))
    throw ServerError("The key text must be 8 to 112 hexadecimal characters, an even number of them");
  keys_ = std::make_shared<const wire::EnvelopeKeys>(config_.key_text);
  // The key text is needed no longer.
  explicit_bzero(config_.key_text.data(), config_.key_text.size());
  config_.key_text.clear();
  if (std::string refusal = DefaultKeyListenRefusal(*keys_, config_.host); !refusal.empty())
    throw ServerError(refusal);
  LoadTlsFiles(config_, tls_);
  service_ = std::make_unique<KDXDataservice>(config_);
  // Instances that share a state database share the salts they accepted; a single
  // service keeps them in files too, so that they outlive a restart.
  const auto max_salts = static_cast<size_t>(config_.replay_max_salts);
  std::unique_ptr<SaltStore> salts;
  if (service_->state()) {
    salts = std::make_unique<SharedSalts>(*service_->state());
  } else if (config_.accept_envelope_v2) {
    auto store = std::make_unique<LocalSalts>(
        max_salts, std::make_unique<SaltJournal>(config_.data_dir + "/kdx-salts"));
    if (store->loaded())
      spdlog::info("replay: {} salt(s) accepted before the start are remembered",
                   store->loaded());
    salts = std::move(store);
  } else {
    salts = std::make_unique<LocalSalts>(max_salts);
  }
  replay_ = std::make_unique<ReplayGuard>(config_.replay_window_s, std::move(salts));
  calls_ = std::make_unique<Dispatcher>(config_, keys_, *service_, *replay_);
}

Server::~Server() { Stop(); }

std::string Server::url() const {
  return (tls() ? "https://" : "http://") + config_.host + ":" + std::to_string(port_) +
         config_.path;
}

int Server::Start() {
  if (http_) throw ServerError("The server is started already");
  int bound = 0;
  const int fd = OpenListener(config_.host, config_.port, bound);
  http_ = std::make_unique<HttpTransport>(config_, *calls_, &tls_);
  try {
    http_->Start(fd);
  } catch (...) {
    http_->Stop();
    http_.reset();
    throw;
  }
  port_ = bound;
  spdlog::info("serving {} data name(s) on {}", service_->sources().Names().size(), url());
  return port_;
}

void Server::Stop() {
  if (stopped_.exchange(true)) return;
  if (http_) http_->Stop();
  if (service_) service_->Stop();
  spdlog::info("stopped");
}

size_t Server::calls_in_progress() const { return http_ ? http_->calls_in_progress() : 0; }

uint64_t Server::inflight_request_bytes() const {
  return http_ ? http_->inflight_request_bytes() : 0;
}

uint64_t Server::cancelled_calls() const { return http_ ? http_->cancelled_calls() : 0; }

int Server::Handle(std::string_view body, std::string& answer, std::string_view client) {
  std::string owned(body);
  CallAnswer a = calls_->Serve(owned, client, nullptr, false);
  answer = std::move(a.bytes);
  return a.status;
}

}  // namespace kdx::server
