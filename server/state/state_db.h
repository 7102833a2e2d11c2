// The state database: the PostgreSQL database in which several kdx-dataservice instances
// keep what they share (the job table, open uploads and their chunks, the salts of
// accepted version-2 requests). Each instance opens
// a small pool of libpq connections to it, creates and migrates the service's own tables
// (kdx_state_*) under an advisory lock, and registers itself as one row of
// kdx_state_instances whose heartbeat it keeps fresh while it runs.
//
// A state database that stops answering (a hung server, a lost network) never holds a
// thread for long, nor every HTTP worker at once:
// - every connection is opened, and every statement waited for, with a deadline of
//   `timeout` (libpq's asynchronous calls and poll(2)); a connection past it is given up.
//   The server also stops a statement past it (statement_timeout), and TCP keepalives and
//   a TCP user time-out (libpq's keepalives*, tcp_user_timeout, connect_timeout) end a
//   connection whose peer is gone;
// - the threads that serve HTTP calls (the ones with a CallCancel::Scope) wait on the state
//   database (a statement, a connection attempt) through `call_slots` slots: a call finds
//   one free, waits for one while the state database keeps answering, or fails at once
//   with StateUnavailable while it does not (its last attempt got no answer, or no slot
//   has been given back for kSlotPatience). So at most `call_slots` workers wait on a hung
//   state database, and the others serve the calls that do not need it. A slot is held
//   only while waiting on the state database, not while a call holds a connection and
//   does other work. Background threads (jobs, sweepers) take no slot.
//
// Errors: the texts raised here never hold the URI's password (RedactUri); a libpq message
// names at most the host and port. Thread-safe.
#ifndef KDX_SERVER_STATE_STATE_DB_H_
#define KDX_SERVER_STATE_STATE_DB_H_

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/errors.h"

namespace kdx::server {

// The schema version this build creates and understands.
inline constexpr int kStateSchemaVersion = 4;

// The state database did not answer in time, cannot be reached, or is known not to answer
// now. Server class; the text starts with "The state database does not answer".
class StateUnavailable : public ServiceError {
 public:
  explicit StateUnavailable(const std::string& detail);
};

struct StateDbOptions {
  // The longest a connection attempt, one statement, or a call's wait for a slot may take.
  std::chrono::milliseconds timeout{5000};
  // HTTP calls that may wait on the state database at once (at least 1).
  int call_slots = 4;
};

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
  StateDb(std::string uri, int max_connections, StateDbOptions options = {});
  // Removes this instance's row and closes every connection.
  ~StateDb();
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;

  // A connection lent to one thread. Statements on it raise ServiceError (server class)
  // "The state database failed: <libpq text>", or StateUnavailable when no answer came
  // within the time-out or the connection broke; a connection that broke or was given up
  // is not reused (later statements on it raise StateUnavailable at once).
  class Conn {
   public:
    Conn(StateDb* db, PGconn* c) : db_(db), c_(c) {}
    Conn(Conn&& o) noexcept
        : db_(o.db_), c_(o.c_), broken_(o.broken_), slotless_(o.slotless_), timeout_(o.timeout_) {
      o.c_ = nullptr;
    }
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
    // The deadline of this connection's statements from now on (0: the database's).
    void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

   private:
    // Waits until `c_`'s socket is ready for `events` or `deadline`; false at the deadline.
    bool Wait(short events, std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void GiveUp(const std::string& why);
    friend class StateDb;

    StateDb* db_;
    PGconn* c_;
    bool broken_ = false;    // given up: never reused
    bool slotless_ = false;  // its statements run inside a slot taken already
    std::chrono::milliseconds timeout_{0};
  };

  // A connection for the calling thread. Background threads wait while every connection
  // is lent; a thread serving an HTTP call waits at most the time-out, and opens a new
  // one inside a slot (see above). StateUnavailable when none can be had or opened.
  Conn Acquire();

  std::chrono::milliseconds timeout() const { return options_.timeout; }

  // This instance's number (unique among the instances that ever registered) and its name
  // for messages ("host:pid #id").
  int64_t instance_id() const { return instance_id_; }
  const std::string& instance_name() const { return instance_name_; }
  // The URI fit for a log line.
  const std::string& redacted_uri() const { return redacted_; }
  // The schema version found in the database when it opened (0: it was empty).
  int found_version() const { return found_version_; }

 private:
  // The longest a call waits for a slot while none has been given back.
  static constexpr std::chrono::milliseconds kSlotPatience{200};

  PGconn* Open(std::chrono::steady_clock::time_point deadline);
  // Takes back a lent connection (closed when `broken` or not idle).
  void Return(PGconn* c, bool broken);
  static bool Closed(PGconn* c);  // an idle connection that its server ended
  // A slot for the calling thread while it waits on the state database, when it serves
  // an HTTP call; none for a background thread.
  class Slot {
   public:
    explicit Slot(StateDb* db);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    StateDb* db_ = nullptr;
  };
  void ReleaseSlot();
  void Migrate();
  void TakeSlot();
  void Answered(bool ok);  // the state database answered (ok) or did not (deadline, broke)

  std::string uri_;
  std::string redacted_;
  int max_;
  StateDbOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;
  int open_ = 0;
  int slots_used_ = 0;                          // guarded by mu_
  // when a slot was last given back, or the last one taken; guarded by mu_
  std::chrono::steady_clock::time_point last_slot_change_;
  bool down_ = false;  // the latest attempt got no answer; guarded by mu_
  int64_t instance_id_ = 0;
  std::string instance_name_;
  int found_version_ = 0;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_STATE_STATE_DB_H_
