// Data names and their connection pools. A DataSource opens connections on demand up to
// its limit, hands each to one user at a time (Lease) and keeps healthy ones for reuse.
// Thread-safe.
#ifndef KDX_SERVER_BACKENDS_POOL_H_
#define KDX_SERVER_BACKENDS_POOL_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/backends/backend.h"
#include "server/call_cancel.h"

namespace kdx::server {

class DataSource {
 public:
  // `read_only`: every connection can write nothing (SQLite: the file opened read-only;
  // PostgreSQL: the role's rights are checked on each new connection, and a role that may
  // write is refused with ServerError naming what it may write).
  DataSource(std::string name, std::string uri, int max_connections, bool read_only = false);
  ~DataSource();

  // A connection lent to one user. While the lease lives, the connection's interrupter is
  // registered with the calling thread's call (CallCancel), so that a call whose client
  // went away stops its statement; the registration ends before the connection goes back.
  class Lease {
   public:
    Lease(DataSource* source, std::unique_ptr<Connection> c);
    Lease(Lease&&) = default;
    ~Lease();
    Connection* operator->() const { return c_.get(); }
    Connection& operator*() const { return *c_; }
    // Ends the registration with the calling thread's call: for a lease kept beyond the
    // call that took it (a transaction held across calls registers per call itself).
    void DetachFromCall() { cancel_.reset(); }
    // The connection is closed rather than kept when the lease ends (a statement of it
    // was interrupted).
    void DiscardOnReturn() { discard_ = true; }

   private:
    DataSource* source_;
    std::unique_ptr<Connection> c_;
    std::unique_ptr<CallCancel::Registration> cancel_;
    bool discard_ = false;
  };

  // A connection of this source; waits while every connection is in use. An idle
  // connection that is no longer open (Connection::StillOpen) is closed and another one
  // taken or opened, so a restart of the database fails no call. DatabaseError when the
  // backend refuses a new connection, or what the open check raised; ServiceError "The
  // call was cancelled" when the calling thread's call is cancelled already.
  Lease Acquire();

  // Runs `check` on each connection the source opens from now on, before its first use: a
  // connection that `check` raises for is closed and Acquire raises what it raised. Set
  // before the source is shared with other threads.
  void set_open_check(std::function<void(Connection&)> check) { open_check_ = std::move(check); }

  const std::string& name() const { return name_; }
  const std::string& uri() const { return uri_; }
  BackendKind kind() const { return kind_; }
  int max_connections() const { return max_; }
  bool read_only() const { return read_only_; }

 private:
  // A new connection, checked as `read_only` asks.
  std::unique_ptr<Connection> Open();
  // Takes a connection back for reuse; closes it when `discard` or unhealthy.
  void Return(std::unique_ptr<Connection> c, bool discard);

  std::string name_;
  std::string uri_;
  BackendKind kind_;
  int max_;
  bool read_only_;
  std::function<void(Connection&)> open_check_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
};

class DataSources {
 public:
  void Add(const std::string& name, const std::string& uri, int max_connections,
           bool read_only = false);
  // The source of that name (exact, else without regard to letter case); ArgumentError
  // "Unknown data name ..." otherwise.
  DataSource& Get(const std::string& name);
  // As Get, null for an unknown name. Both raise ArgumentError "The data name holds a NUL
  // byte" for such a name.
  DataSource* Find(const std::string& name);
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, std::unique_ptr<DataSource>> sources_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_BACKENDS_POOL_H_
