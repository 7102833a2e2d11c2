// The state database: the PostgreSQL database in which several kdx-dataservice instances
// keep what they share (the job table, open uploads and their chunks, the salts of
// accepted version-2 requests). Each instance opens
// a small pool of libpq connections to it, creates and migrates the service's own tables
// (kdx_state_*) under an advisory lock, and registers itself as one row of
// kdx_state_instances whose heartbeat it keeps fresh while it runs.
//
// Errors: the texts raised here never hold the URI's password (RedactUri); a libpq message
// names at most the host and port. Thread-safe.
#ifndef KDX_SERVER_STATE_DB_H_
#define KDX_SERVER_STATE_DB_H_

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kdx::server {

// The schema version this build creates and understands.
inline constexpr int kStateSchemaVersion = 2;

// One argument of a state statement: text (nullopt: SQL NULL) or bytes (bytea).
struct StateArg {
  std::optional<std::string_view> value;
  bool binary = false;
  static StateArg Text(std::string_view v) { return {v, false}; }
  static StateArg Bytes(std::string_view v) { return {v, true}; }
  static StateArg Null() { return {std::nullopt, false}; }
};

// The rows of one state statement; binary_results chooses the format of every column.
class StateResult {
 public:
  explicit StateResult(PGresult* r = nullptr) : r_(r) {}
  StateResult(StateResult&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  StateResult& operator=(StateResult&& o) noexcept {
    std::swap(r_, o.r_);
    return *this;
  }
  ~StateResult() { PQclear(r_); }
  int rows() const { return PQntuples(r_); }
  bool IsNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  std::string_view Text(int row, int col) const {
    return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
  }
  int64_t Int(int row, int col) const;  // a text-format integer column
  int64_t affected() const;             // rows changed by INSERT, UPDATE, DELETE

 private:
  PGresult* r_;
};

class StateDb {
 public:
  // Connects, creates or migrates the tables and registers this instance. Throws
  // kdx::Exception when the database cannot be reached (the text names the redacted URI),
  // and when it holds a newer schema than kStateSchemaVersion (the text names both).
  StateDb(std::string uri, int max_connections);
  // Removes this instance's row and closes every connection.
  ~StateDb();
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;

  // A connection lent to one thread. Statements on it raise ServiceError (server class)
  // "The state database failed: <libpq text>"; a connection that broke is not reused.
  class Conn {
   public:
    Conn(StateDb* db, PGconn* c) : db_(db), c_(c) {}
    Conn(Conn&& o) noexcept : db_(o.db_), c_(o.c_) { o.c_ = nullptr; }
    ~Conn();
    StateResult Exec(const char* sql, const std::vector<StateArg>& args = {},
                     bool binary_results = false);
    // A transaction on this connection, rolled back unless Commit() ran.
    class Tx {
     public:
      explicit Tx(Conn& c) : c_(&c) { c.Exec("BEGIN"); }
      ~Tx();
      void Commit() {
        c_->Exec("COMMIT");
        c_ = nullptr;
      }

     private:
      Conn* c_;
    };
    PGconn* raw() const { return c_; }

   private:
    StateDb* db_;
    PGconn* c_;
  };

  // Waits while every connection is lent. ServiceError when none can be opened.
  Conn Acquire();

  // This instance's number (unique among the instances that ever registered) and its name
  // for messages ("host:pid #id").
  int64_t instance_id() const { return instance_id_; }
  const std::string& instance_name() const { return instance_name_; }
  // The URI fit for a log line.
  const std::string& redacted_uri() const { return redacted_; }
  // The schema version found in the database when it opened (0: it was empty).
  int found_version() const { return found_version_; }

 private:
  PGconn* Open();
  void Return(PGconn* c);
  void Migrate();

  std::string uri_;
  std::string redacted_;
  int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;
  int open_ = 0;
  int64_t instance_id_ = 0;
  std::string instance_name_;
  int found_version_ = 0;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_STATE_DB_H_
