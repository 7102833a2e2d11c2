#include "server/backends/pool.h"

#include <algorithm>
#include <optional>

#include "base/names.h"

namespace kdx::server {

DataSource::DataSource(std::string name, std::string uri, DataSourceLimits limits,
                       bool read_only)
    : name_(std::move(name)),
      uri_(std::move(uri)),
      kind_(uri_.rfind("sqlite:", 0) == 0 ? BackendKind::SQLite : BackendKind::PostgreSQL),
      limits_(limits),
      read_only_(read_only) {
  limits_.max_connections = std::max(1, limits_.max_connections);
  limits_.max_waiting = std::max(0, limits_.max_waiting);
  limits_.max_calls = std::max(0, limits_.max_calls);
  lock_waiters_ = std::make_shared<LockWaiters>(limits_.max_waiting);
}

DataSource::DataSource(std::string name, std::string uri, int max_connections, bool read_only)
    : DataSource(std::move(name), std::move(uri), DataSourceLimits{max_connections}, read_only) {}

std::unique_ptr<Connection> DataSource::Open(bool read_only) {
  if (!read_only) return OpenConnection(uri_);
  if (kind_ == BackendKind::SQLite) return OpenSqlite(uri_.substr(7), true);
  std::unique_ptr<Connection> c = OpenConnection(uri_);
  const std::vector<std::string> powers = PostgresWritePowers(*c);
  if (!powers.empty()) {
    std::string what;
    for (size_t i = 0; i < powers.size() && i < 10; ++i) {
      if (!what.empty()) what += ", ";
      what += powers[i];
    }
    if (powers.size() > 10) what += ", ...";
    throw ServerError("Data name " + name_ + " is read-only (read_only_data), but its role may " +
                      "write: " + what +
                      "; give it a role that may only read (docs/deployment.md)");
  }
  return c;
}

DataSource::~DataSource() = default;

bool DataSource::read_only() const {
  std::lock_guard lock(mu_);
  return read_only_;
}

void DataSource::SetReadOnly(bool read_only) {
  std::vector<Idle> stale;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    if (read_only_ == read_only) return;
    read_only_ = read_only;
    for (Idle& i : idle_)
      if (i.read_only != read_only) stale.push_back(std::move(i));
    std::erase_if(idle_, [](const Idle& i) { return !i.c; });
    open_ -= static_cast<int>(stale.size());
    cv_.notify_all();  // room to open one of the new kind
  }
}

void DataSource::CheckOpen(bool read_only) { Open(read_only).reset(); }

DataSource::Lease::Lease(DataSource* source, std::unique_ptr<Connection> c, bool read_only)
    : source_(source), c_(std::move(c)), read_only_(read_only) {
  if (CallCancel::Current())
    cancel_ = std::make_unique<CallCancel::Registration>(c_->Interrupter());
}

DataSource::Lease::~Lease() {
  // Interrupted or not, a connection whose call was cancelled is closed rather than kept:
  // an interrupt can outlive its statement (SQLite keeps it while a blob handle is open)
  // and would fail the next call's statement.
  const bool interrupted =
      discard_ || (cancel_ && CallCancel::Current() && CallCancel::Current()->cancelled());
  cancel_.reset();  // before the connection can serve another call
  if (c_ && source_) source_->Return(std::move(c_), read_only_, interrupted);
}

std::string DataSource::BusyText(std::string_view why) const {
  return "Data name \"" + name_ + "\" is busy: " + std::string(why) + "; try again";
}

int DataSource::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int DataSource::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void DataSource::EnterCall() {
  CallCancel* call = CallCancel::Current();
  if (!call || limits_.max_calls == 0 || call->Holds(this)) return;
  // Wakes the wait below when the call is cancelled; destroyed after `lock` is released
  // (see Acquire).
  std::optional<CallCancel::Registration> wake;
  std::unique_lock lock(mu_);
  if (calls_ >= limits_.max_calls) {
    lock.unlock();
    wake.emplace([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    lock.lock();
    while (calls_ >= limits_.max_calls) {
      if (call->cancelled()) throw ServerError("The call was cancelled: its client went away");
      const auto patience_end = calls_changed_ + limits_.call_patience;
      if (std::chrono::steady_clock::now() >= patience_end)
        throw DatabaseError(BusyText(std::to_string(calls_) +
                                     " calls use it, the most it may have at once (max_calls), "
                                     "and none ended for " +
                                     std::to_string(limits_.call_patience.count()) + " ms"),
                            "55P03");
      cv_.wait_until(lock, patience_end);
    }
  }
  ++calls_;
  calls_changed_ = std::chrono::steady_clock::now();
  lock.unlock();
  try {
    call->Hold(this, [this] {
      std::lock_guard l(mu_);
      --calls_;
      calls_changed_ = std::chrono::steady_clock::now();
      cv_.notify_all();
    });
  } catch (...) {
    std::lock_guard l(mu_);
    --calls_;
    cv_.notify_all();
    throw;
  }
}

DataSource::Lease DataSource::Acquire() {
  EnterCall();
  CallCancel* call = CallCancel::Current();
  auto cancelled = [call] { return call && call->cancelled(); };
  if (cancelled()) throw ServerError("The call was cancelled: its client went away");
  const auto deadline = std::chrono::steady_clock::now() + limits_.wait_timeout;
  // Wakes the wait below when the call is cancelled. Destroyed after `lock` is released:
  // its end takes the call's lock, which Cancel() holds while it takes mu_.
  std::optional<CallCancel::Registration> wake;
  std::unique_ptr<Connection> c;
  std::unique_lock lock(mu_);
  auto free = [this] { return !idle_.empty() || open_ < limits_.max_connections; };
  if (!free()) {
    if (call) {
      if (waiting_ >= limits_.max_waiting)
        throw DatabaseError(BusyText("all " + std::to_string(limits_.max_connections) +
                                     " of its connections are in use and " +
                                     std::to_string(waiting_) +
                                     " calls wait for one already (max_waiting_calls)"),
                            "55P03");
      ++waiting_;
      lock.unlock();
      try {
        wake.emplace([this] {
          std::lock_guard l(mu_);
          cv_.notify_all();
        });
      } catch (...) {
        lock.lock();
        --waiting_;
        throw;
      }
      lock.lock();
      const bool got = cv_.wait_until(lock, deadline, [&] { return free() || cancelled(); });
      --waiting_;
      if (cancelled()) {
        cv_.notify_all();  // what this call would have taken goes to another
        throw ServerError("The call was cancelled: its client went away");
      }
      if (!got)
        throw LimitError("No connection of data name \"" + name_ + "\" came free within " +
                         std::to_string(limits_.wait_timeout.count()) +
                         " ms (pool_wait_timeout_ms): all " +
                         std::to_string(limits_.max_connections) +
                         " are in use; try again");
    } else {
      cv_.wait(lock, free);
    }
  }
  // An idle connection whose server ended it meanwhile (a restart) is closed and the next
  // one taken, or a new one opened in its place: nothing was sent on it, so no call fails.
  while (!idle_.empty()) {
    const bool opened_read_only = idle_.back().read_only;
    c = std::move(idle_.back().c);
    idle_.pop_back();
    lock.unlock();
    if (c->StillOpen()) return Lease(this, std::move(c), opened_read_only);
    c.reset();
    lock.lock();
    --open_;
  }
  ++open_;
  const bool read_only = read_only_;
  lock.unlock();
  try {
    c = Open(read_only);
    c->SetLockWaiters(lock_waiters_);
    if (open_check_) open_check_(*c);
    return Lease(this, std::move(c), read_only);
  } catch (...) {
    c.reset();
    std::lock_guard relock(mu_);
    --open_;
    cv_.notify_all();
    throw;
  }
}

void DataSource::Return(std::unique_ptr<Connection> c, bool read_only, bool discard) {
  c->Rollback();  // a transaction left open by a failure ends here
  // The next call gets the connection as this one got it, or a new one.
  if (discard || !c->Reset() || !c->Healthy()) c.reset();  // closed outside the lock
  std::unique_lock lock(mu_);
  if (c && read_only == read_only_) {
    idle_.push_back(Idle{std::move(c), read_only});
  } else {
    --open_;
    lock.unlock();
    c.reset();  // opened before the data name's read_only_data changed
    lock.lock();
  }
  cv_.notify_all();  // a cancelled waiter may wake first and leave
}

void DataSources::Add(const std::string& name, const std::string& uri, int max_connections,
                      bool read_only) {
  Add(name, uri, DataSourceLimits{max_connections}, read_only);
}

void DataSources::Add(const std::string& name, const std::string& uri, DataSourceLimits limits,
                      bool read_only) {
  sources_[name] = std::make_unique<DataSource>(name, uri, limits, read_only);
}

DataSource* DataSources::Find(const std::string& name) {
  CheckNoNul(name, "The data name");
  auto it = sources_.find(name);
  if (it != sources_.end()) return it->second.get();
  for (auto& [k, v] : sources_)
    if (base::SameName(k, name)) return v.get();
  return nullptr;
}

DataSource& DataSources::Get(const std::string& name) {
  if (DataSource* s = Find(name)) return *s;
  throw ArgumentError(UnknownDataNameText(name));
}

std::vector<std::string> DataSources::Names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : sources_) out.push_back(k);
  return out;
}

}  // namespace kdx::server
