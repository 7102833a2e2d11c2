#include "server/backends/pool.h"

#include "base/names.h"

namespace kdx::server {

DataSource::DataSource(std::string name, std::string uri, int max_connections, bool read_only)
    : name_(std::move(name)),
      uri_(std::move(uri)),
      kind_(uri_.rfind("sqlite:", 0) == 0 ? BackendKind::SQLite : BackendKind::PostgreSQL),
      max_(max_connections < 1 ? 1 : max_connections),
      read_only_(read_only) {}

std::unique_ptr<Connection> DataSource::Open() {
  if (!read_only_) return OpenConnection(uri_);
  if (kind_ == BackendKind::SQLite) return OpenSqlite(uri_.substr(7), true);
  std::unique_ptr<Connection> c = OpenConnection(uri_);
  const std::vector<std::string> powers = PostgresWritePowers(*c);
  if (!powers.empty()) {
    std::string what;
    for (size_t i = 0; i < powers.size() && i < 10; ++i)
      what += (what.empty() ? "" : ", ") + powers[i];
    if (powers.size() > 10) what += ", ...";
    throw ServerError("Data name " + name_ + " is read-only (read_only_data), but its role may " +
                      "write: " + what +
                      "; give it a role that may only read (docs/deployment.md)");
  }
  return c;
}

DataSource::~DataSource() = default;

DataSource::Lease::Lease(DataSource* source, std::unique_ptr<Connection> c)
    : source_(source), c_(std::move(c)) {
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
  if (c_ && source_) source_->Return(std::move(c_), interrupted);
}

DataSource::Lease DataSource::Acquire() {
  if (const CallCancel* call = CallCancel::Current(); call && call->cancelled())
    throw ServerError("The call was cancelled: its client went away");
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
    if (idle_.empty()) break;
    auto c = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    if (c->StillOpen()) return Lease(this, std::move(c));
    // Its server ended it while it was idle (a restart): nothing was sent on it, so a new
    // connection serves the call instead.
    c.reset();
    lock.lock();
    --open_;
  }
  ++open_;
  lock.unlock();
  try {
    auto c = Open();
    if (open_check_) open_check_(*c);
    return Lease(this, std::move(c));
  } catch (...) {
    std::lock_guard relock(mu_);
    --open_;
    cv_.notify_one();
    throw;
  }
}

void DataSource::Return(std::unique_ptr<Connection> c, bool discard) {
  c->Rollback();  // a transaction left open by a failure ends here
  // The next call gets the connection as this one got it, or a new one.
  if (discard || !c->Reset() || !c->Healthy()) c.reset();  // closed outside the lock
  std::lock_guard lock(mu_);
  if (c) idle_.push_back(std::move(c));
  else --open_;
  cv_.notify_one();
}

void DataSources::Add(const std::string& name, const std::string& uri, int max_connections,
                      bool read_only) {
  sources_[name] = std::make_unique<DataSource>(name, uri, max_connections, read_only);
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
