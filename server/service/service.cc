#include "server/service/service.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unordered_set>

#include "base/names.h"
#include "base/utf.h"
#include "server/errors.h"
#include "server/service/job_bodies.h"
#include "server/log_text.h"
#include "server/jobs/shared_jobs.h"
#include "server/uploads/shared_uploads.h"
#include "server/backends/transaction.h"
#include "wire/dataset_stream.h"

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
  if (yes(2)) out.emplace_back("may run programs on the database server (pg_execute_server_program)");
  if (yes(3)) out.emplace_back("may write files on the database server (pg_write_server_files)");
  if (yes(4)) out.emplace_back("may write files on the database server (lo_export)");
  return out;
}

}  // namespace

KDXDataservice::KDXDataservice(const ServerConfig& config) : config_(config) {
  SetStatementLimit(std::chrono::milliseconds(config.statement_timeout_ms));
  const std::string staging =
      config.staging_dir.empty() ? config.data_dir + "/kdx-staging" : config.staging_dir;
  const int pool = std::max(2, config.pool_size > 0 ? config.pool_size
                                                    : config.workers + config.job_workers);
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
        throw ServerError("Data name " + d.name + ": cannot open " + file.string() + ": the folder " +
                        folder.string() + " does not exist");
    }
    sources_.Add(d.name, d.uri, pool);
    // One connection now, so that a data name that cannot be reached is refused at start
    // with its reason rather than at its first call.
    std::vector<std::string> powers;
    std::string role;
    try {
      auto c = sources_.Get(d.name).Acquire();
      if (c->kind() == BackendKind::PostgreSQL) powers = ServerSidePowers(*c, role);
    } catch (const std::exception& e) {
      throw ServerError("Data name " + d.name + " (" + RedactUri(d.uri) + ") cannot be opened: " +
                      e.what());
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
  // The job workers start last: a job they claim may name any data name.
  JobFactory factory = [this](const JobRequest& r) {
    if (r.kind == JobKind::External)
      return ExternalJob(config_, sources_, r.args[0], r.args[1], r.args[2], r.secret, r.args[3]);
    return BespokeJob(config_, sources_, r.args[0], r.args[1], r.args[2], r.args[3]);
  };
  if (config.state.empty()) {
    local_uploads_ = std::make_unique<LocalUploads>(
        staging, std::chrono::milliseconds(config.upload_idle_ms), config.max_uploads,
        config.max_uploads_per_address, std::chrono::milliseconds(config.upload_pressure_idle_ms));
    upload_store_ = local_uploads_.get();
    jobs_ = std::make_unique<LocalJobs>(config.job_workers, config.max_jobs, factory);
  } else {
    // Workers and job workers each hold at most one state connection at a time; the
    // watcher and the sweeper one each.
    StateDbOptions so;
    so.timeout = std::chrono::milliseconds(config.state_timeout_ms);
    so.call_slots = config.state_workers > 0 ? config.state_workers : std::max(1, config.workers / 2);
    state_ = std::make_unique<StateDb>(config.state, config.workers + config.job_workers + 2, so);
    spdlog::info("state database {}: schema {}, this instance {}", state_->redacted_uri(),
                 kStateSchemaVersion, state_->instance_name());
    shared_uploads_ = std::make_unique<SharedUploads>(
        *state_, sources_, staging, std::chrono::milliseconds(config.upload_idle_ms),
        config.max_uploads, config.max_uploads_per_address,
        std::chrono::milliseconds(config.upload_pressure_idle_ms));
    upload_store_ = shared_uploads_.get();
    StateJobSettings js;
    js.workers = config.job_workers;
    js.max_jobs = config.max_jobs;
    js.owner_timeout = std::chrono::milliseconds(config.job_owner_timeout_ms);
    js.tick = std::min(std::chrono::milliseconds(200), js.owner_timeout / 4);
    jobs_ = std::make_unique<SharedJobs>(*state_, factory, js);
  }
}

KDXDataservice::~KDXDataservice() { Stop(); }

void KDXDataservice::Stop() {
  jobs_->Stop();
  upload_store_->Stop();
}

}  // namespace kdx::server
