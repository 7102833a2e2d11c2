#include "server/state/state_db.h"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <cstdlib>

#include "kdx/exception.h"
#include "server/call_cancel.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log_text.h"

namespace kdx::server {

namespace {

using Clock = std::chrono::steady_clock;

std::string Millis(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// SQLSTATEs that say the server did not do the work for want of time or of itself:
// statement_timeout, lock_timeout, shutting down, starting up.
bool UnavailableState(const char* sqlstate) {
  if (!sqlstate) return false;
  const std::string_view s(sqlstate);
  return s == "57014" || s == "55P03" || s == "57P01" || s == "57P02" || s == "57P03" ||
         s.substr(0, 2) == "08";
}

// The longest a start waits for the migration (its own or another instance's).
constexpr std::chrono::milliseconds kMigrationTimeout{600000};

// pg_advisory_xact_lock key that serialises migrations ("kdxstate" in ASCII).
constexpr const char* kMigrationLock = "7793003383316034661";

// libpq's message on one line: its line ends and the indents of its DETAIL and HINT lines
// become single blanks.
std::string Trimmed(const char* msg) {
  std::string s;
  for (const char* p = msg ? msg : ""; *p; ++p) {
    const bool blank = *p == '\n' || *p == '\r' || *p == '\t' || *p == ' ';
    if (!blank) {
      s += *p;
    } else if (!s.empty() && s.back() != ' ') {
      s += ' ';
    }
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s.rfind("ERROR: ", 0) == 0) s.erase(0, 7);
  return s;
}

// The statements that take an empty database (version 0) to each version; step i takes
// version i to version i + 1. Never edit a step that shipped: add one.
const std::vector<std::vector<const char*>>& MigrationSteps() {
  static const std::vector<std::vector<const char*>> steps = {
      {
          "CREATE SEQUENCE kdx_state_instance_ids",
          "CREATE TABLE kdx_state_instances ("
          " id bigint PRIMARY KEY, name text NOT NULL,"
          " started_at timestamptz NOT NULL DEFAULT now(),"
          " heartbeat timestamptz NOT NULL DEFAULT now())",
          // Job ids are the contract's 32-bit Integer, unique over every instance.
          "CREATE SEQUENCE kdx_state_job_ids AS integer MINVALUE 1 MAXVALUE 2147483646 CYCLE",
          "CREATE TABLE kdx_state_jobs ("
          " id integer PRIMARY KEY, kind smallint NOT NULL, state smallint NOT NULL,"
          " message text NOT NULL,"
          " arg1 text NOT NULL, arg2 text NOT NULL, arg3 text NOT NULL, arg4 text NOT NULL,"
          " pinned bigint, owner bigint, cancel boolean NOT NULL DEFAULT false,"
          " created_at timestamptz NOT NULL DEFAULT now(), heartbeat timestamptz,"
          " finished_at timestamptz)",
          "CREATE INDEX kdx_state_jobs_waiting ON kdx_state_jobs (id) WHERE state IN (0, 1)",
          "CREATE SEQUENCE kdx_state_upload_ids AS integer MINVALUE 1 MAXVALUE 2147483646 CYCLE",
          "CREATE TABLE kdx_state_uploads ("
          " id integer PRIMARY KEY, token bytea NOT NULL,"
          " data_name text NOT NULL, table_name text NOT NULL, field text NOT NULL,"
          " ref_field text NOT NULL, ref_value text NOT NULL, address text NOT NULL,"
          " max_bytes bigint NOT NULL, received bigint NOT NULL,"
          " chunk_size bigint NOT NULL DEFAULT 0, started_by bigint NOT NULL,"
          " last_at timestamptz NOT NULL DEFAULT now())",
          "CREATE TABLE kdx_state_chunks ("
          " upload integer NOT NULL REFERENCES kdx_state_uploads ON DELETE CASCADE,"
          " off bigint NOT NULL, data bytea NOT NULL, PRIMARY KEY (upload, off))",
          // Chunks are compressed data or random bytes as often as not: no pglz pass.
          "ALTER TABLE kdx_state_chunks ALTER COLUMN data SET STORAGE EXTERNAL",
      },
      {
          // Salts of accepted version-2 requests, each until its request could no longer
          // pass the replay window (microseconds since 1970). Unlogged: no WAL per salt;
          // a crash of the PostgreSQL server empties it, as a restart empties the salts
          // of a single service.
          "CREATE UNLOGGED TABLE kdx_state_salts (salt bytea PRIMARY KEY,"
          " keep_until bigint NOT NULL)",
          "CREATE INDEX kdx_state_salts_expiry ON kdx_state_salts (keep_until)",
      },
      {
          // Logged after all: a crash of the PostgreSQL server emptied the unlogged table,
          // and with it every instance's memory of the requests it had accepted.
          "ALTER TABLE kdx_state_salts SET LOGGED",
      },
      {
          // The number of the key whose call began each job and upload: only that key's
          // calls reach them, on every instance.
          "ALTER TABLE kdx_state_jobs ADD COLUMN key_number integer NOT NULL DEFAULT 0",
          "ALTER TABLE kdx_state_uploads ADD COLUMN key_number integer NOT NULL DEFAULT 0",
      },
  };
  return steps;
}

}  // namespace

StateUnavailable::StateUnavailable(const std::string& detail)
    : ServiceError(kServerErrorClass, "The state database does not answer (" + detail + ")") {}

int64_t StateResult::Int(int row, int col) const {
  const std::string_view t = Text(row, col);
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size())
    throw ServerError("The state database answered a malformed integer");
  return v;
}

int64_t StateResult::affected() const {
  const char* n = PQcmdTuples(r_);
  return n && *n ? std::atoll(n) : 0;
}

StateDb::Conn::~Conn() {
  if (c_) db_->Return(c_, broken_);
}

StateDb::Conn::Tx::~Tx() {
  if (!c_) return;
  try {
    c_->Exec("ROLLBACK");
  } catch (...) {
    // A broken connection is dropped when it goes back; its transaction ended with it.
  }
}

bool StateDb::Conn::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{PQsocket(c_), events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let libpq meet the error itself
  }
}

void StateDb::Conn::GiveUp(const std::string& why) {
  broken_ = true;
  db_->Answered(false);
  throw StateUnavailable(why);
}

StateResult StateDb::Conn::Exec(const char* sql, const std::vector<StateArg>& args,
                                bool binary_results) {
  if (broken_) throw StateUnavailable("its connection was given up");
  std::optional<Slot> slot;
  if (!slotless_) slot.emplace(db_);
  std::vector<const char*> values(args.size());
  std::vector<int> lengths(args.size()), formats(args.size());
  std::vector<std::string> texts(args.size());  // text values need a terminating NUL
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].value) continue;
    if (args[i].binary) {
      values[i] = args[i].value->data();
      lengths[i] = static_cast<int>(args[i].value->size());
      formats[i] = 1;
    } else {
      texts[i] = std::string(*args[i].value);
      values[i] = texts[i].c_str();
    }
  }
  // Sent and read without blocking, so that a server that stops answering (or a network
  // that loses it) costs this thread the time-out, not the kernel's TCP retry time.
  const auto limit = timeout_.count() > 0 ? timeout_ : db_->options_.timeout;
  const auto deadline = Clock::now() + limit;
  if (!PQsendQueryParams(c_, sql, static_cast<int>(args.size()), nullptr, values.data(),
                         lengths.data(), formats.data(), binary_results ? 1 : 0))
    GiveUp("the connection failed: " + Trimmed(PQerrorMessage(c_)));
  for (;;) {
    const int f = PQflush(c_);
    if (f == 0) break;
    if (f < 0) GiveUp("the connection failed: " + Trimmed(PQerrorMessage(c_)));
    if (!Wait(POLLOUT | POLLIN, deadline))
      GiveUp("no answer within " + Millis(limit));
    if (!PQconsumeInput(c_)) GiveUp("the connection failed: " + Trimmed(PQerrorMessage(c_)));
  }
  // One statement: one result, then null. The first error wins, as PQexec would have it.
  PGresult* kept = nullptr;
  for (;;) {
    while (PQisBusy(c_)) {
      if (!Wait(POLLIN, deadline)) {
        PQclear(kept);
        GiveUp("no answer within " + Millis(limit));
      }
      if (!PQconsumeInput(c_)) {
        PQclear(kept);
        GiveUp("the connection failed: " + Trimmed(PQerrorMessage(c_)));
      }
    }
    PGresult* r = PQgetResult(c_);
    if (!r) break;
    const ExecStatusType st = PQresultStatus(r);
    const bool good = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (!kept || (!good && (PQresultStatus(kept) == PGRES_COMMAND_OK ||
                            PQresultStatus(kept) == PGRES_TUPLES_OK))) {
      PQclear(kept);
      kept = r;
    } else {
      PQclear(r);
    }
  }
  const ExecStatusType s = PQresultStatus(kept);
  if (kept && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK)) {
    db_->Answered(true);
    return StateResult(kept);
  }
  std::string msg = kept ? Trimmed(PQresultErrorMessage(kept)) : Trimmed(PQerrorMessage(c_));
  const bool unavailable =
      !kept || PQstatus(c_) != CONNECTION_OK ||
      UnavailableState(PQresultErrorField(kept, PG_DIAG_SQLSTATE));
  PQclear(kept);
  if (unavailable) {
    if (PQstatus(c_) != CONNECTION_OK) GiveUp(msg);
    db_->Answered(false);
    throw StateUnavailable(msg);
  }
  db_->Answered(true);
  throw ServerError("The state database failed: " + msg);
}

StateDb::StateDb(std::string uri, int max_connections, StateDbOptions options)
    : uri_(std::move(uri)),
      redacted_(RedactUri(uri_)),
      max_(std::max(2, max_connections)),
      options_(options),
      last_slot_change_(Clock::now()) {
  options_.call_slots = std::max(1, options_.call_slots);
  options_.timeout = std::max(options_.timeout, std::chrono::milliseconds(1));
  try {
    Conn c(this, Open(Clock::now() + options_.timeout));
    ++open_;
    Migrate();
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    auto r = c.Exec(
        "INSERT INTO kdx_state_instances (id, name) "
        "VALUES (nextval('kdx_state_instance_ids'), $1) RETURNING id",
        {StateArg::Text(std::string(host) + ":" + std::to_string(::getpid()))});
    instance_id_ = r.Int(0, 0);
    instance_name_ = std::string(host) + ":" + std::to_string(::getpid()) + " #" +
                     std::to_string(instance_id_);
  } catch (const std::exception& e) {
    std::lock_guard l(mu_);
    for (PGconn* c : idle_) PQfinish(c);
    idle_.clear();
    throw ServerError("The state database " + redacted_ + " cannot be used: " + e.what());
  }
}

StateDb::~StateDb() {
  try {
    auto c = Acquire();
    c.Exec("DELETE FROM kdx_state_instances WHERE id = $1",
           {StateArg::Text(std::to_string(instance_id_))});
  } catch (const std::exception& e) {
    spdlog::warn("this instance's row stays in the state database: {}", LogText(e.what(), kLogErrorChars));
  }
  std::lock_guard l(mu_);
  for (PGconn* c : idle_) PQfinish(c);
  idle_.clear();
}

PGconn* StateDb::Open(Clock::time_point deadline) {
  // The URI goes in as dbname (expanded by libpq) so that the settings below apply
  // whatever the URI says. The keepalives end an idle pooled connection whose server or
  // network went away; tcp_user_timeout ends one whose sent bytes go unacknowledged;
  // connect_timeout is libpq's own bound (in whole seconds, at least 2), the deadline
  // below ours.
  const auto ms = options_.timeout.count();
  const std::string seconds = std::to_string(std::max<int64_t>(1, (ms + 999) / 1000));
  const std::string connect_seconds = std::to_string(std::max<int64_t>(2, (ms + 999) / 1000));
  const std::string interval = std::to_string(std::max<int64_t>(1, ms / 3000));
  const std::string user_timeout = std::to_string(ms);
  const char* keys[] = {"dbname",         "application_name", "connect_timeout",
                        "keepalives",     "keepalives_idle",  "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", nullptr};
  const char* values[] = {uri_.c_str(),  "kdx-dataservice state", connect_seconds.c_str(),
                          "1",           seconds.c_str(),         interval.c_str(),
                          "3",           user_timeout.c_str(),    nullptr};
  PGconn* c = PQconnectStartParams(keys, values, 1);
  auto fail = [&](const std::string& why) -> PGconn* {
    PQfinish(c);
    Answered(false);
    throw StateUnavailable("it cannot be reached: " + why);
  };
  if (!c) fail("out of memory");
  if (PQstatus(c) == CONNECTION_BAD) fail(Trimmed(PQerrorMessage(c)));
  // libpq's asynchronous connection: each step waits for the socket libpq names, until the
  // deadline.
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK;) {
    if (st == PGRES_POLLING_FAILED) fail(Trimmed(PQerrorMessage(c)));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) fail("no answer within " + Millis(options_.timeout));
    pollfd p{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (n == 0 || (n < 0 && errno == EINTR)) continue;
    st = PQconnectPoll(c);
  }
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(c, 1) != 0) fail(Trimmed(PQerrorMessage(c)));
  // The server stops a statement past the time-out too: a statement that waits on a lock
  // ends there rather than only being abandoned here.
  Conn setup(this, c);
  setup.slotless_ = true;  // the connection attempt holds the slot
  try {
    setup.Exec(("SET statement_timeout = " + std::to_string(ms)).c_str());
  } catch (...) {
    setup.broken_ = true;  // finished on its way back; counted open by the caller
    setup.c_ = nullptr;
    PQfinish(c);
    throw;
  }
  setup.c_ = nullptr;
  return c;
}

bool StateDb::Closed(PGconn* c) {
  // An idle connection has nothing to read unless its server ended it (or sent a notice).
  pollfd p{PQsocket(c), POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return false;
  return !PQconsumeInput(c) || PQstatus(c) != CONNECTION_OK;
}

void StateDb::TakeSlot() {
  const auto give_up = Clock::now() + options_.timeout;
  std::unique_lock l(mu_);
  for (;;) {
    if (slots_used_ < options_.call_slots) {
      if (++slots_used_ == options_.call_slots) last_slot_change_ = Clock::now();
      return;
    }
    // Every slot is taken. While the state database answers, they come back within
    // moments: wait. When it did not answer last time, or no slot has come back for a
    // while, the calls in the slots are waiting on it: this one fails now.
    const auto now = Clock::now();
    const auto patience_end = last_slot_change_ + kSlotPatience;
    if (down_ || now >= patience_end || now >= give_up)
      throw StateUnavailable(
          "every one of the " + std::to_string(options_.call_slots) +
          " calls that may use it at once waits for it" + (down_ ? ", and it did not answer the last one" : ""));
    cv_.wait_until(l, std::min(patience_end, give_up));
  }
}

void StateDb::Answered(bool ok) {
  std::lock_guard l(mu_);
  down_ = !ok;
}

StateDb::Slot::Slot(StateDb* db) {
  if (!CallCancel::Current()) return;
  db->TakeSlot();
  db_ = db;
}

StateDb::Slot::~Slot() {
  if (db_) db_->ReleaseSlot();
}

StateDb::Conn StateDb::Acquire() {
  const bool call = CallCancel::Current() != nullptr;
  const auto deadline = Clock::now() + options_.timeout;
  std::unique_lock l(mu_);
  auto have = [&] { return !idle_.empty() || open_ < max_; };
  if (!call) {
    cv_.wait(l, have);
  } else if (!cv_.wait_until(l, deadline, have)) {
    throw StateUnavailable("every one of its " + std::to_string(max_) + " connections is in use");
  }
  while (!idle_.empty()) {
    PGconn* c = idle_.back();
    idle_.pop_back();
    if (!Closed(c)) return Conn(this, c);
    // Its server went away while it lay idle (a restart): a fresh one instead.
    PQfinish(c);
    --open_;
  }
  ++open_;
  l.unlock();
  try {
    Slot slot(this);
    return Conn(this, Open(deadline));
  } catch (...) {
    l.lock();
    --open_;
    l.unlock();
    cv_.notify_all();
    throw;
  }
}

void StateDb::Return(PGconn* c, bool broken) {
  const bool healthy =
      !broken && PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE;
  if (!healthy) PQfinish(c);
  {
    std::lock_guard l(mu_);
    if (healthy) {
      idle_.push_back(c);
    } else {
      --open_;
    }
  }
  cv_.notify_all();
}

void StateDb::ReleaseSlot() {
  {
    std::lock_guard l(mu_);
    --slots_used_;
    last_slot_change_ = Clock::now();
  }
  cv_.notify_all();
}

void StateDb::Migrate() {
  auto c = Acquire();
  // An instance may wait here while another one migrates (a table rewrite may take long).
  c.set_timeout(kMigrationTimeout);
  Conn::Tx tx(c);
  c.Exec(("SET LOCAL statement_timeout = " + std::to_string(kMigrationTimeout.count())).c_str());
  c.Exec((std::string("SELECT pg_advisory_xact_lock(") + kMigrationLock + ")").c_str());
  c.Exec(
      "CREATE TABLE IF NOT EXISTS kdx_state_schema ("
      " only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),"
      " version integer NOT NULL)");
  auto r = c.Exec("SELECT version FROM kdx_state_schema");
  found_version_ = r.rows() == 0 ? 0 : static_cast<int>(r.Int(0, 0));
  if (found_version_ > kStateSchemaVersion)
    throw ServerError("its schema is version " + std::to_string(found_version_) +
                      ", newer than version " + std::to_string(kStateSchemaVersion) +
                      " that this kdx-dataservice knows; run a newer kdx-dataservice");
  const auto& steps = MigrationSteps();
  for (int v = found_version_; v < kStateSchemaVersion; ++v)
    for (const char* sql : steps[static_cast<size_t>(v)]) c.Exec(sql);
  c.Exec(
      "INSERT INTO kdx_state_schema (version) VALUES ($1) "
      "ON CONFLICT (only_row) DO UPDATE SET version = EXCLUDED.version",
      {StateArg::Text(std::to_string(kStateSchemaVersion))});
  tx.Commit();
  if (found_version_ != kStateSchemaVersion)
    spdlog::info("state database schema {} -> {}", found_version_, kStateSchemaVersion);
}

}  // namespace kdx::server
