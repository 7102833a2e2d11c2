#include "server/server.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "kdx/exception.h"
#include "kdx/settings.h"
#include "server/calls/salt_journal.h"
#include "server/calls/shared_salts.h"
#include "server/errors.h"
#include "server/jobs/shared_jobs.h"
#include "server/service/job_bodies.h"
#include "server/uploads/shared_uploads.h"

namespace kdx::server {

namespace {

// What the PostgreSQL role of a data name may do beyond its own database, as the phrases
// of the start-up refusal; empty for an ordinary role. A superuser, a member of
// pg_execute_server_program or pg_write_server_files, or a role granted the server-side
// lo_export could make SQL of any caller run programs or write files on the database
// server.
std::vector<std::string> ServerSidePowers(Connection& c, std::string& role) {
  auto cur = c.Query(
      "SELECT current_user::text, rolsuper, "
      "pg_has_role(current_user, 'pg_execute_server_program', 'MEMBER'), "
      "pg_has_role(current_user, 'pg_write_server_files', 'MEMBER'), "
      "has_function_privilege('lo_export(oid, text)', 'EXECUTE') "
      "FROM pg_roles WHERE rolname = current_user");
  if (!cur->Next()) throw DatabaseError("The data name's role is not in pg_roles");
  role = std::string(cur->Text(0));
  auto yes = [&](int column) { return cur->Text(column) == "t"; };
  if (yes(1)) return {"is a superuser"};
  std::vector<std::string> out;
  if (yes(2))
    out.emplace_back("may run programs on the database server (pg_execute_server_program)");
  if (yes(3)) out.emplace_back("may write files on the database server (pg_write_server_files)");
  if (yes(4)) out.emplace_back("may write files on the database server (lo_export)");
  return out;
}

}  // namespace

std::unique_ptr<KDXDataservice> AssembleService(const ServerConfig& config) {
  SetStatementLimit(std::chrono::milliseconds(config.statement_timeout_ms));
  const std::string staging = StagingFolder(config);
  ServiceParts parts;
  parts.sources = std::make_unique<DataSources>();
  DataSources& sources = *parts.sources;
  const int pool =
      std::max(2, config.pool_size > 0 ? config.pool_size : config.workers + config.job_workers);
  for (const auto& d : config.data) {
    if (d.uri.rfind("sqlite:", 0) != 0 && d.uri.rfind("postgresql://", 0) != 0 &&
        d.uri.rfind("postgres://", 0) != 0)
      throw ServerError("Data name " + d.name +
                        ": the URI must start with sqlite: or postgresql://");
    if (d.uri.rfind("sqlite:", 0) == 0) {
      // SQLite would only say "unable to open database file".
      const std::filesystem::path file(d.uri.substr(7));
      const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
      std::error_code ec;
      if (!std::filesystem::is_directory(folder, ec))
        throw ServerError("Data name " + d.name + ": cannot open " + file.string() +
                          ": the folder " + folder.string() + " does not exist");
    }
    sources.Add(d.name, d.uri, pool);
    // One connection now, so that a data name that cannot be reached is refused at start
    // with its reason rather than at its first call.
    std::vector<std::string> powers;
    std::string role;
    try {
      auto c = sources.Get(d.name).Acquire();
      if (c->kind() == BackendKind::PostgreSQL) powers = ServerSidePowers(*c, role);
    } catch (const std::exception& e) {
      throw ServerError("Data name " + d.name + " (" + RedactUri(d.uri) +
                        ") cannot be opened: " + e.what());
    }
    if (!powers.empty()) {
      std::string what;
      for (const auto& p : powers) what += (what.empty() ? "" : ", ") + p;
      const std::string text = "Data name " + d.name + " (" + RedactUri(d.uri) + "): its role " +
                               role.substr(0, 64) + " " + what;
      if (!config.allow_privileged_data_roles)
        throw ServerError(text +
                          ", so the SQL of any caller could run programs or write files on the "
                          "database server; give it an ordinary role that owns its database "
                          "(docs/deployment.md), or set allow_privileged_data_roles = true");
      spdlog::warn("{}; allowed by allow_privileged_data_roles", text);
    }
  }
  // The job workers start last: a job they claim may name any data name. The bodies read
  // the settings and the sources the service owns, which outlive its job table.
  JobFactory factory = [config, &sources](const JobRequest& r) {
    if (r.kind == JobKind::External)
      return ExternalJob(config, sources, r.args[0], r.args[1], r.args[2], r.secret, r.args[3]);
    return BespokeJob(config, sources, r.args[0], r.args[1], r.args[2], r.args[3]);
  };
  if (config.state.empty()) {
    parts.uploads = std::make_unique<LocalUploads>(
        staging, std::chrono::milliseconds(config.upload_idle_ms), config.max_uploads,
        config.max_uploads_per_address, std::chrono::milliseconds(config.upload_pressure_idle_ms));
    parts.jobs = std::make_unique<LocalJobs>(config.job_workers, config.max_jobs, factory);
  } else {
    // Workers and job workers each hold at most one state connection at a time; the
    // watcher and the sweeper one each.
    StateDbOptions so;
    so.timeout = std::chrono::milliseconds(config.state_timeout_ms);
    so.call_slots =
        config.state_workers > 0 ? config.state_workers : std::max(1, config.workers / 2);
    parts.state =
        std::make_unique<StateDb>(config.state, config.workers + config.job_workers + 2, so);
    spdlog::info("state database {}: schema {}, this instance {}", parts.state->redacted_uri(),
                 kStateSchemaVersion, parts.state->instance_name());
    parts.uploads = std::make_unique<SharedUploads>(
        *parts.state, sources, staging, std::chrono::milliseconds(config.upload_idle_ms),
        config.max_uploads, config.max_uploads_per_address,
        std::chrono::milliseconds(config.upload_pressure_idle_ms));
    StateJobSettings js;
    js.workers = config.job_workers;
    js.max_jobs = config.max_jobs;
    js.owner_timeout = std::chrono::milliseconds(config.job_owner_timeout_ms);
    js.tick = std::min(std::chrono::milliseconds(200), js.owner_timeout / 4);
    parts.jobs = std::make_unique<SharedJobs>(*parts.state, factory, js);
  }
  return std::make_unique<KDXDataservice>(config, std::move(parts));
}

Server::Server(ServerConfig config) : config_(std::move(config)) {
  if (!config_.accept_envelope_v1 && !config_.accept_envelope_v2)
    throw ServerError("The service must accept envelope version 1, 2 or both");
  if (config_.key_text.empty()) config_.key_text = kDefaultKeyText;
  if (!wire::EnvelopeKeys::IsValidKeyText(config_.key_text))
    throw ServerError(
        "The key text must be 8 to 112 hexadecimal characters, an even number of them");
  keys_ = std::make_shared<const wire::EnvelopeKeys>(config_.key_text);
  // The key text is needed no longer.
  explicit_bzero(config_.key_text.data(), config_.key_text.size());
  config_.key_text.clear();
  if (std::string refusal = DefaultKeyListenRefusal(*keys_, config_.host); !refusal.empty())
    throw ServerError(refusal);
  LoadTlsFiles(config_, tls_);
  service_ = AssembleService(config_);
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

uint64_t Server::staged_request_bytes() const {
  return http_ ? http_->staged_request_bytes() : 0;
}

uint64_t Server::cancelled_calls() const { return http_ ? http_->cancelled_calls() : 0; }

int Server::Handle(std::string_view body, std::string& answer, std::string_view client) {
  std::string owned(body);
  CallAnswer a = calls_->Serve(owned, client, nullptr, {});
  answer = std::move(a.bytes);
  return a.status;
}

}  // namespace kdx::server
