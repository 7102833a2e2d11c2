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
#include "server/log_text.h"
#include "server/service/job_bodies.h"
#include "server/uploads/shared_uploads.h"

namespace kdx::server {

namespace {

// What the PostgreSQL role of a data name may do beyond its own database, as the phrases
// of the refusal; empty for an ordinary role. A superuser, a role with CREATEROLE (it may
// grant itself pg_execute_server_program), a member of pg_execute_server_program,
// pg_write_server_files or pg_read_server_files, a role that may SET ROLE to a superuser or
// to a role with CREATEROLE, or a role that may (itself or through a role it may become)
// run the server-side lo_export or lo_import could make SQL of any caller run programs or
// reach files on the database server. Membership counts however it was granted: with
// NOINHERIT the powers are one SET ROLE away.
std::vector<std::string> ServerSidePowers(Connection& c, std::string& role) {
  auto cur = c.Query(
      "WITH reach AS (SELECT oid, rolname, rolsuper, rolcreaterole FROM pg_roles"
      " WHERE pg_has_role(current_user, oid, 'MEMBER')) "
      "SELECT current_user::text, rolsuper, rolcreaterole, "
      "(SELECT string_agg(rolname::text, ', ' ORDER BY rolname) FROM reach"
      " WHERE rolname <> current_user AND (rolsuper OR rolcreaterole)), "
      "pg_has_role(current_user, 'pg_execute_server_program', 'MEMBER'), "
      "pg_has_role(current_user, 'pg_write_server_files', 'MEMBER'), "
      "pg_has_role(current_user, 'pg_read_server_files', 'MEMBER'), "
      "EXISTS (SELECT 1 FROM reach WHERE has_function_privilege(reach.oid,"
      " 'lo_export(oid, text)', 'EXECUTE')), "
      "EXISTS (SELECT 1 FROM reach WHERE has_function_privilege(reach.oid,"
      " 'lo_import(text)', 'EXECUTE')) "
      "FROM pg_roles WHERE rolname = current_user");
  if (!cur->Next()) throw DatabaseError("The data name's role is not in pg_roles");
  role = std::string(cur->Text(0));
  auto yes = [&](int column) { return cur->Text(column) == "t"; };
  if (yes(1)) return {"is a superuser"};
  std::vector<std::string> out;
  if (yes(2)) out.emplace_back("may create roles and grant itself their powers (CREATEROLE)");
  if (cur->Kind(3) != CellKind::Null)
    out.emplace_back("may SET ROLE to a superuser or a role with CREATEROLE (" +
                     std::string(cur->Text(3)).substr(0, 200) + ")");
  if (yes(4))
    out.emplace_back("may run programs on the database server (pg_execute_server_program)");
  if (yes(5)) out.emplace_back("may write files on the database server (pg_write_server_files)");
  if (yes(6)) out.emplace_back("may read files on the database server (pg_read_server_files)");
  if (yes(7)) out.emplace_back("may write files on the database server (lo_export)");
  if (yes(8)) out.emplace_back("may read files on the database server (lo_import)");
  return out;
}

// "its role <role> <power>, <power>": what a refusal says of a role with `powers`.
std::string RolePowersText(const std::string& role, const std::vector<std::string>& powers) {
  std::string what;
  for (const auto& p : powers) what += (what.empty() ? "" : ", ") + p;
  return "its role " + role.substr(0, 64) + " " + what;
}

constexpr const char* kPrivilegedRoleAdvice =
    ", so the SQL of any caller could run programs or reach files on the database server; "
    "give it an ordinary role that owns its database (docs/deployment.md), or set "
    "allow_privileged_data_roles = true";

}  // namespace

std::unique_ptr<KDXDataservice> AssembleService(const ServerConfig& config) {
  SetStatementLimit(std::chrono::milliseconds(config.statement_timeout_ms));
  SetLockWaitLimit(std::chrono::milliseconds(config.lock_timeout_ms));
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
    const bool read_only = std::find(config.read_only_data.begin(), config.read_only_data.end(),
                                     d.name) != config.read_only_data.end();
    DataSourceLimits limits;
    limits.max_connections = pool;
    limits.wait_timeout = std::chrono::milliseconds(config.pool_wait_timeout_ms);
    limits.max_waiting = config.max_waiting_calls;
    // The calls of one data name leave at least a quarter of the workers to the others
    // (with a single data name there are none to leave them to).
    const int default_calls =
        config.data.size() > 1 ? std::max(1, config.workers - (config.workers + 3) / 4) : 0;
    limits.max_calls = d.max_calls > 0 ? d.max_calls : default_calls;
    sources.Add(d.name, d.uri, limits, read_only);
    if (read_only) spdlog::info("data name {} is served read-only", d.name);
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
    DataSource& source = sources.Get(d.name);
    const std::string named = "Data name " + d.name + " (" + RedactUri(d.uri) + "): ";
    if (!powers.empty()) {
      const std::string text = named + RolePowersText(role, powers);
      if (!config.allow_privileged_data_roles) throw ServerError(text + kPrivilegedRoleAdvice);
      spdlog::warn("{}; allowed by allow_privileged_data_roles", text);
    }
    // A role's powers may change while the service runs: each later connection is checked
    // again, and one whose role gained a power is closed before any call uses it. The
    // caller's text names no database address; the log line does.
    if (source.kind() == BackendKind::PostgreSQL && !config.allow_privileged_data_roles) {
      source.set_open_check([named, name = d.name](Connection& c) {
        std::string now_role;
        const auto now_powers = ServerSidePowers(c, now_role);
        if (now_powers.empty()) return;
        const std::string what = RolePowersText(now_role, now_powers);
        spdlog::error("{}{}{}; a new connection was closed", named, what, kPrivilegedRoleAdvice);
        throw ServerError("Data name " + name + ": " + what +
                          "; the service closed its new connection");
      });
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

namespace {

// A key's grants for the log: its data names and may words, never its text.
std::string Grants(const HeldKey& k) {
  std::string data;
  if (k.all_data) data = "*";
  for (const std::string& d : k.data) {
    if (!data.empty()) data += ',';
    data += LogText(d);
  }
  std::string may;
  for (const char* w : kMayWords)
    if (k.May(w)) {
      if (!may.empty()) may += ',';
      may += w;
    }
  return "data=" + (data.empty() ? std::string("-") : data) +
         " may=" + (may.empty() ? std::string("-") : may) +
         (k.max_calls > 0 ? " max_calls=" + std::to_string(k.max_calls) : std::string());
}

}  // namespace

Server::Server(ServerConfig config) : config_(std::move(config)) {
  if (!config_.accept_envelope_v1 && !config_.accept_envelope_v2)
    throw ServerError("The service must accept envelope version 1, 2 or both");
  if (config_.key_text.empty()) config_.key_text = kDefaultKeyText;
  if (!wire::EnvelopeKeys::IsValidKeyText(config_.key_text))
    throw ServerError(
        "The key text must be 8 to 112 hexadecimal characters, an even number of them");
  keys_ = std::make_shared<const wire::EnvelopeKeys>(config_.key_text);
  CheckKeys(config_, *keys_);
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
  // The keys are held derived now; their texts are needed no longer.
  for (KeyConfig& k : config_.keys) {
    explicit_bzero(k.key_text.data(), k.key_text.size());
    k.key_text.clear();
  }
  for (const uint16_t number : calls_->keys()->Numbers())
    spdlog::info("key {} ({}): {}", number, calls_->keys()->Find(number)->name,
                 Grants(*calls_->keys()->Find(number)));
}

void Server::ReloadKeys(const ServerConfig& fresh) {
  ServerConfig checked = config_;
  checked.keys = fresh.keys;
  checked.read_only_data = fresh.read_only_data;
  checked.read_only_where = fresh.read_only_where;
  CheckKeys(checked, *keys_);
  // The data names whose read_only_data changes; one newly read-only opens a connection so
  // first, so that a PostgreSQL role that may write fails the reload before anything holds.
  std::vector<std::pair<DataSource*, bool>> modes;
  for (const DataSourceConfig& d : config_.data) {
    DataSource& source = service_->sources().Get(d.name);
    const bool read_only = std::find(checked.read_only_data.begin(),
                                     checked.read_only_data.end(),
                                     d.name) != checked.read_only_data.end();
    if (read_only == source.read_only()) continue;
    if (read_only) {
      try {
        source.CheckOpen(true);
      } catch (const std::exception& e) {
        throw ServerError((fresh.read_only_where.empty() ? "" : fresh.read_only_where + ": ") +
                          e.what());
      }
    }
    modes.emplace_back(&source, read_only);
  }
  const std::shared_ptr<const KeyRing> before = calls_->keys();
  std::shared_ptr<const KeyRing> after = KeyRing::Build(checked, keys_, before.get());
  calls_->SetKeys(after);
  for (const auto& [source, read_only] : modes) {
    source->SetReadOnly(read_only);
    if (read_only) spdlog::info("data name {} is served read-only from now on", source->name());
    else spdlog::info("data name {} is served read-write from now on", source->name());
  }
  config_.read_only_data = std::move(checked.read_only_data);
  config_.read_only_where = std::move(checked.read_only_where);
  for (KeyConfig& k : checked.keys) {
    explicit_bzero(k.key_text.data(), k.key_text.size());
    k.key_text.clear();
  }
  config_.keys = std::move(checked.keys);
  // What a removed key (or a number now holding another key) began is ended.
  for (const uint16_t number : before->Numbers()) {
    if (after->SameKey(*before, number)) continue;
    const HeldKey* now = after->Find(number);
    if (now && now->keys->SameKeys(*before->Find(number)->keys)) {
      spdlog::info("key {} ({}): grants changed: {}", number, now->name, Grants(*now));
      continue;  // the same key with other grants: what it began stays its own
    }
    const std::string& name = before->Find(number)->name;
    const size_t transactions = service_->transactions().registry().RollbackKey(
        number, "its key was removed from the service and it was rolled back; nothing of it "
                "was committed");
    // The new keys hold already: a state database that does not answer now leaves the
    // key's jobs and uploads to their time-outs, and says so.
    size_t jobs = 0, uploads = 0;
    try {
      jobs = service_->job_queue().CancelKey(number);
      uploads = service_->upload_store().DropKey(number);
    } catch (const std::exception& e) {
      spdlog::warn("key {} ({}) removed, but its jobs and uploads could not be ended now: {}",
                   number, name, LogText(e.what(), kLogErrorChars));
    }
    spdlog::info("key {} ({}) removed: {} transaction(s) rolled back, {} job(s) cancelled, {} "
                 "upload(s) dropped",
                 number, name, transactions, jobs, uploads);
  }
  for (const uint16_t number : after->Numbers())
    if (!before->Find(number))
      spdlog::info("key {} ({}) added: {}", number, after->Find(number)->name,
                   Grants(*after->Find(number)));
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
