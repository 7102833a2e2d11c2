/*
 * Keeps a bounded pool of libpq connections to the PostgreSQL state database and runs single
 * statements on them. Construction opens one connection, brings the schema up to date on a second
 * and inserts this instance's row; destruction deletes that row and closes the idle connections.
 * Callers borrow through Acquire, run Exec, and the borrowed Conn hands its connection back
 * through Return when it is destroyed. The idle list and the count of open connections are shared
 * under one mutex, with a condition variable waking threads that wait for a connection.
 */
#include "server/state_db.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "kdx/exception.h"
#include "server/config.h"
#include "server/errors.h"

namespace kdx::server {

namespace {

// pg_advisory_xact_lock key that serialises migrations ("kdxstate" in ASCII).
constexpr const char* kMigrationLock = "7793003383316034661";

std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // The prefix is eight characters, two blanks included: "ERROR:  no such table\n" becomes "no
  // such table". Line breaks inside the message stay.
  if (s.rfind("ERROR:  ", 0) == 0) s.erase(0, 8);
  return s;
}

// The statements that take an empty database (version 0) to each version; step i takes
// version i to version i + 1. Never edit a step that shipped: add one.
const std::vector<std::vector<const char*>>& MigrationSteps() {
  // Each string holds one statement, since Exec's PQexecParams accepts no more. The two CYCLE
  // sequences start again at 1 after 2147483646, so an id whose old row still exists then fails on
  // the primary key.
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
  };
  return steps;
}

}  // namespace

int64_t StateResult::Int(int row, int col) const {
  const std::string_view t = Text(row, col);
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be a number: "42" passes, while "42x", an empty text or a value beyond 64
  // bits throws.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size())
    throw ServiceError(kServerErrorClass, "The state database answered a malformed integer");
  return v;
}

int64_t StateResult::affected() const {
  const char* n = PQcmdTuples(r_);
  // libpq gives an empty string for statements that count no rows, which becomes 0.
  return n && *n ? std::atoll(n) : 0;
}

StateDb::Conn::~Conn() {
  if (c_) db_->Return(c_);
}

StateDb::Conn::Tx::~Tx() {
  // A successful Commit has cleared c_; if COMMIT threw, c_ is still set and the rollback is sent.
  if (!c_) return;
  try {
    c_->Exec("ROLLBACK");
  } catch (...) {
    // A broken connection is dropped when it goes back; its transaction ended with it.
  }
}

// Blocks until the answer is in. The returned result owns the PGresult; on failure it is cleared
// here and the libpq message is thrown.
StateResult StateDb::Conn::Exec(const char* sql, const std::vector<StateArg>& args,
                                bool binary_results) {
  std::vector<const char*> values(args.size());
  std::vector<int> lengths(args.size()), formats(args.size());
  // Sized up front and never grown, so the c_str() pointers stored in values stay valid until the
  // call.
  std::vector<std::string> texts(args.size());  // text values need a terminating NUL
  for (size_t i = 0; i < args.size(); ++i) {
    // The pointer stays null, which libpq sends as SQL NULL.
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
  // No parameter types are given, so the server infers them; that is why ids can be passed as
  // decimal text.
  PGresult* raw = PQexecParams(c_, sql, static_cast<int>(args.size()), nullptr, values.data(),
                               lengths.data(), formats.data(), binary_results ? 1 : 0);
  const ExecStatusType s = PQresultStatus(raw);
  if (raw && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK)) return StateResult(raw);
  // The message belongs to the result, so it is copied before PQclear. Without a result, only the
  // connection can tell what went wrong.
  std::string msg = raw ? Trimmed(PQresultErrorMessage(raw)) : Trimmed(PQerrorMessage(c_));
  PQclear(raw);
  throw ServiceError(kServerErrorClass, "The state database failed: " + msg);
}

StateDb::StateDb(std::string uri, int max_connections)
    : uri_(std::move(uri)), redacted_(RedactUri(uri_)), max_(std::max(2, max_connections)) {
  try {
    Conn c(this, Open());
    ++open_;
    // Migrate borrows a second connection while c is still held. That is why max_ is at least 2:
    // with 1, Acquire would wait forever.
    Migrate();
    // Zeroed, and gethostname is offered one byte less, so even a cut-off name ends in a NUL.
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
    // Unwinding has already sent c back to the pool, and the destructor does not run for a
    // constructor that throws, so idle connections are closed here.
    std::lock_guard l(mu_);
    for (PGconn* c : idle_) PQfinish(c);
    idle_.clear();
    throw Exception("The state database " + redacted_ + " cannot be used: " + e.what());
  }
}

StateDb::~StateDb() {
  try {
    auto c = Acquire();
    c.Exec("DELETE FROM kdx_state_instances WHERE id = $1",
           {StateArg::Text(std::to_string(instance_id_))});
  } catch (const std::exception& e) {
    spdlog::warn("this instance's row stays in the state database: {}", e.what());
  }
  // The borrowed connection went back when the try block ended, so it is closed here with the
  // rest. Return takes mu_ too, so locking earlier would deadlock.
  std::lock_guard l(mu_);
  for (PGconn* c : idle_) PQfinish(c);
  idle_.clear();
}

PGconn* StateDb::Open() {
  // The URI goes in as dbname (expanded by libpq) so that the application name and the
  // connection time-out can be set beside it whatever the URI says.
  const char* keys[] = {"dbname", "application_name", "connect_timeout", nullptr};
  const char* values[] = {uri_.c_str(), "kdx-dataservice state", "10", nullptr};
  // The 1 makes libpq expand dbname as a URI. Later keywords override earlier ones, so dbname must
  // stay first.
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (!c || PQstatus(c) != CONNECTION_OK) {
    std::string msg = c ? Trimmed(PQerrorMessage(c)) : "out of memory";
    // A failed connection object still has to be freed; PQfinish accepts null. Counting in open_
    // is left to the callers.
    PQfinish(c);
    throw ServiceError(kServerErrorClass, "The state database cannot be reached: " + msg);
  }
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return c;
}

StateDb::Conn StateDb::Acquire() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !idle_.empty() || open_ < max_; });
  if (!idle_.empty()) {
    PGconn* c = idle_.back();
    idle_.pop_back();
    return Conn(this, c);
  }
  // Counted before unlocking, so that other threads cannot exceed max_ while this one connects
  // without the lock. A failed attempt takes the count back and wakes a waiter.
  ++open_;
  l.unlock();
  try {
    return Conn(this, Open());
  } catch (...) {
    l.lock();
    --open_;
    cv_.notify_one();
    throw;
  }
}

void StateDb::Return(PGconn* c) {
  // A connection still inside a transaction is closed, not pooled: the next borrower would
  // otherwise run in that transaction and under its locks.
  const bool healthy = PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE;
  if (!healthy) PQfinish(c);
  std::lock_guard l(mu_);
  if (healthy) {
    idle_.push_back(c);
  } else {
    --open_;
  }
  // Either outcome lets one waiter go on: it finds an idle connection or room to open one.
  cv_.notify_one();
}

void StateDb::Migrate() {
  auto c = Acquire();
  Conn::Tx tx(c);
  // Taken before the version is read, and held until the transaction ends. A second instance
  // starting meanwhile waits here, then reads the version the first one committed and repeats no
  // step.
  c.Exec((std::string("SELECT pg_advisory_xact_lock(") + kMigrationLock + ")").c_str());
  c.Exec(
      "CREATE TABLE IF NOT EXISTS kdx_state_schema ("
      " only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),"
      " version integer NOT NULL)");
  auto r = c.Exec("SELECT version FROM kdx_state_schema");
  found_version_ = r.rows() == 0 ? 0 : static_cast<int>(r.Int(0, 0));
  if (found_version_ > kStateSchemaVersion)
    throw Exception("its schema is version " + std::to_string(found_version_) +
                    ", newer than version " + std::to_string(kStateSchemaVersion) +
                    " that this kdx-dataservice knows; run a newer kdx-dataservice");
  const auto& steps = MigrationSteps();
  // From version 0 to 2 this runs steps 0 and 1; an up-to-date schema runs none. All steps share
  // the transaction, so a failure leaves the old schema and version. Raising kStateSchemaVersion
  // needs a matching step, as the index is not checked.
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
