/*
 * Runs jobs on worker threads of this process, while their rows in kdx_state_jobs carry the state
 * that all instances see. Submit inserts a waiting row; Work loops over RunOne, which claims a
 * row, builds the body through the factory, runs it and records its end. A watcher thread
 * refreshes heartbeats, carries cancel flags from the rows to the running bodies and closes the
 * rows of silent instances. These threads share running_, secrets_ and stopping_ under mu_, and
 * each running job guards its flag and message with a mutex of its own.
 */
#include "server/state_jobs.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "server/errors.h"
#include "server/log_text.h"

namespace kdx::server {

namespace {

// The values of the state column. The SQL texts below spell them as literals (0 and 1 are open, 2
// to 4 are ended), so a change here must be made there too.
constexpr int kQueued = 0, kRunning = 1, kFinished = 2, kFailed = 3, kCancelled = 4;

// StateArg keeps a view, not a copy. A Num() temporary written inside the Exec call lives until
// that call returns; one put into a StateArg variable beforehand would be gone by then.
std::string Num(int64_t v) { return std::to_string(v); }

}  // namespace

// A job running on this instance: what the body sees, and what the watcher reads and
// flags.
struct StateJobs::Running final : JobContext {
  int32_t id = 0;
  // Guards the fields below it. The id needs no lock, since it is set before the job is put in
  // running_ and does not change afterwards.
  mutable std::mutex mu;
  bool cancel = false;
  std::string message = "Running";
  // Set by SetProgress and cleared by Watch when it takes the text. It starts false because the
  // claiming UPDATE has already written 'Running' to the row.
  bool message_changed = false;
  std::function<void()> interrupter;

  bool Cancelled() const override {
    std::lock_guard l(mu);
    return cancel;
  }
  void SetProgress(std::string text) override {
    std::lock_guard l(mu);
    message = std::move(text);
    message_changed = true;
  }
  // A cancel may come before the body has anything to interrupt, so a function registered late is
  // called at once. It runs with mu held and must not call back into this object, which would lock
  // the same mutex twice.
  void SetInterrupter(std::function<void()> fn) override {
    std::lock_guard l(mu);
    interrupter = std::move(fn);
    if (cancel && interrupter) interrupter();
  }
  // The watcher calls this again on each pass while the row's flag is set; the early return keeps
  // the interrupter from being fired a second time.
  void RequestCancel() {
    std::lock_guard l(mu);
    if (cancel) return;
    cancel = true;
    if (interrupter) interrupter();
  }
};

StateJobs::StateJobs(StateDb& db, JobFactory factory, StateJobSettings settings)
    : db_(db), factory_(std::move(factory)), settings_(settings) {
  // A setting of 0 or less still gives one worker, so that jobs submitted here can run.
  for (int i = 0; i < std::max(1, settings_.workers); ++i)
    workers_.emplace_back([this] { Work(); });
  watcher_ = std::thread([this] {
    std::unique_lock l(mu_);
    while (!stopping_) {
      cv_.wait_for(l, settings_.tick);
      if (stopping_) break;
      // Watch takes mu_ itself, so the lock is given up around the call. An exception, such as a
      // lost database, costs one pass and the loop goes on.
      l.unlock();
      try {
        Watch();
      } catch (const std::exception& e) {
        spdlog::warn("job watcher: {}", LogText(e.what(), kLogErrorChars));
      }
      l.lock();
    }
  });
}

StateJobs::~StateJobs() { Stop(); }

int32_t StateJobs::Submit(const JobRequest& request) {
  factory_(request);  // the checks of the arguments; the body is built again by its runner
  const bool pinned = !request.secret.empty();
  std::lock_guard l(mu_);  // a local worker finds the secret once it can claim the job
  if (stopping_) throw LimitError("The service is stopping; no job is accepted");
  auto c = db_.Acquire();
  // Count and insert are one statement: when the limit is reached the SELECT yields no row and
  // nothing is returned. With max_jobs 64, a count of 63 lets the job in and a count of 64 refuses
  // it. The row gets the number of the instance as its pin, not the secret.
  auto r = c.Exec(
      "INSERT INTO kdx_state_jobs (id, kind, state, message, arg1, arg2, arg3, arg4, pinned) "
      "SELECT nextval('kdx_state_job_ids'), $1, 0, 'Waiting for a worker', $2, $3, $4, $5, $6 "
      "WHERE (SELECT count(*) FROM kdx_state_jobs WHERE state IN (0, 1)) < $7 RETURNING id",
      {StateArg::Text(Num(static_cast<int>(request.kind))), StateArg::Text(request.args[0]),
       StateArg::Text(request.args[1]), StateArg::Text(request.args[2]),
       StateArg::Text(request.args[3]),
       pinned ? StateArg::Text(Num(db_.instance_id())) : StateArg::Null(),
       StateArg::Text(Num(settings_.max_jobs))});
  if (r.rows() == 0)
    throw LimitError("Too many jobs waiting or running (at most " + Num(settings_.max_jobs) +
                     " over all instances); try again later");
  const auto id = static_cast<int32_t>(r.Int(0, 0));
  if (pinned) secrets_[id] = request.secret;
  // This wakes a thread of this instance only. Workers elsewhere find the row at their next poll,
  // 250 ms apart by default.
  cv_.notify_one();
  return id;
}

JobStatus StateJobs::Status(JobKind kind, int32_t id, std::string& message) {
  auto c = db_.Acquire();
  // Id and kind must both match, so the id of a job of another kind is answered as unknown, as is
  // one whose row has been deleted after a day.
  auto r = c.Exec("SELECT state, message FROM kdx_state_jobs WHERE id = $1 AND kind = $2",
                  {StateArg::Text(Num(id)), StateArg::Text(Num(static_cast<int>(kind)))});
  if (r.rows() == 0) {
    message = "Unknown job id " + Num(id);
    return JobStatus::Unknown;
  }
  message = std::string(r.Text(0, 1));
  // The stored number is cast as it is, so the values of JobStatus must agree with the constants
  // at the top.
  return static_cast<JobStatus>(r.Int(0, 0));
}

void StateJobs::Cancel(JobKind kind, int32_t id) {
  auto c = db_.Acquire();
  // The CASE expressions all see the row as it was before the update. A waiting job (0) goes
  // straight to 4 with an end time; a running one (1) keeps its state and only gets the flag,
  // since its owner has to end it.
  auto r = c.Exec(
      "UPDATE kdx_state_jobs SET cancel = true,"
      " message = CASE WHEN state = 0 THEN 'Cancelled before it started' ELSE message END,"
      " finished_at = CASE WHEN state = 0 THEN now() ELSE finished_at END,"
      " state = CASE WHEN state = 0 THEN 4 ELSE state END "
      "WHERE id = $1 AND kind = $2 AND state IN (0, 1) RETURNING owner",
      {StateArg::Text(Num(id)), StateArg::Text(Num(static_cast<int>(kind)))});
  if (r.rows() == 0) {
    auto known = c.Exec("SELECT 1 FROM kdx_state_jobs WHERE id = $1 AND kind = $2",
                        {StateArg::Text(Num(id)), StateArg::Text(Num(static_cast<int>(kind)))});
    if (known.rows() == 0) throw ArgumentError("Unknown job id " + Num(id));
    return;  // finished: left as it is
  }
  // The shared pointer keeps the job alive if RunOne takes it out of running_ meanwhile, and lets
  // the interrupter run after mu_ is released.
  std::shared_ptr<Running> local;
  {
    std::lock_guard l(mu_);
    secrets_.erase(id);
    auto it = running_.find(id);
    if (it != running_.end()) local = it->second;
  }
  // Running here: stopped now. Running elsewhere: its owner's watcher reads the flag.
  if (local) local->RequestCancel();
}

void StateJobs::Work() {
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (stopping_) return;
    }
    bool ran = false;
    try {
      // After an exception ran stays false, so the worker waits out a poll period instead of
      // hammering a database that fails.
      ran = RunOne();
    } catch (const std::exception& e) {
      spdlog::warn("job worker: {}", LogText(e.what(), kLogErrorChars));
    }
    if (ran) continue;
    std::unique_lock l(mu_);
    // Tested under the same lock that wait_for gives up. Stop sets the flag under mu_ before it
    // notifies, so its wake cannot fall between this test and the wait.
    if (stopping_) return;
    cv_.wait_for(l, settings_.poll);
  }
}

bool StateJobs::RunOne() {
  const std::string me = Num(db_.instance_id());
  JobRequest request;
  int32_t id = 0;
  {
    // This block returns the connection to the pool before the body runs, so a long job does not
    // keep it lent.
    auto c = db_.Acquire();
    // The subquery locks the oldest row this instance may take and skips rows locked by other
    // claims: with 7 and 8 waiting, a second worker that finds 7 locked takes 8.
    auto r = c.Exec(
        "UPDATE kdx_state_jobs SET state = 1, owner = $1, heartbeat = now(), message = 'Running' "
        "WHERE id = (SELECT id FROM kdx_state_jobs WHERE state = 0"
        " AND (pinned IS NULL OR pinned = $1) ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) "
        "RETURNING id, kind, arg1, arg2, arg3, arg4",
        {StateArg::Text(me)});
    if (r.rows() == 0) return false;
    id = static_cast<int32_t>(r.Int(0, 0));
    request.kind = r.Int(0, 1) == static_cast<int>(JobKind::Bespoke) ? JobKind::Bespoke
                                                                      : JobKind::External;
    for (int i = 0; i < 4; ++i) request.args[i] = std::string(r.Text(0, 2 + i));
  }
  auto job = std::make_shared<Running>();
  job->id = id;
  {
    std::lock_guard l(mu_);
    auto s = secrets_.find(id);
    if (s != secrets_.end()) {
      request.secret = std::move(s->second);
      secrets_.erase(s);
    }
    running_[id] = job;
    // Stop cancels the jobs it finds in running_ after setting stopping_. A job claimed before
    // that but registered after it is caught here. job->mu is not needed, as other threads reach
    // the job through running_, under mu_.
    if (stopping_) job->cancel = true;
  }
  spdlog::info("job {} started on this instance", id);
  int status;
  std::string message;
  try {
    JobBody body = factory_(request);
    // The body runs after this wipe, so it must not read the secret through a reference to
    // request. The second wipe below covers a factory that throws.
    std::fill(request.secret.begin(), request.secret.end(), '\0');
    message = body(*job);
    status = kFinished;
  } catch (const JobCancelled&) {
    status = kCancelled;
  } catch (const std::exception& e) {
    status = kFailed;
    message = e.what();
  } catch (...) {
    status = kFailed;
    message = "The job failed with an unknown error";
  }
  std::fill(request.secret.begin(), request.secret.end(), '\0');
  // An interrupted statement usually surfaces as an ordinary exception, which counts as cancelled
  // once the flag is set. A body that returned normally stays finished, even if the cancel came
  // during its last step.
  if (job->Cancelled() && status != kFinished) status = kCancelled;
  if (status == kCancelled) message = "Cancelled; its changes were rolled back";
  {
    std::lock_guard l(mu_);
    running_.erase(id);
  }
  try {
    // The flag may have been set in the row without having reached this thread yet, so the
    // statement looks at it again: a failure (3) with the flag set is stored as 4, while a finish
    // (2) is stored as 2.
    auto c = db_.Acquire();
    // A job the watcher of another instance gave up on keeps that verdict.
    auto r = c.Exec(
        "UPDATE kdx_state_jobs SET"
        " state = CASE WHEN cancel AND $2 <> 2 THEN 4 ELSE $2::smallint END,"
        " message = CASE WHEN cancel AND $2 <> 2 THEN 'Cancelled; its changes were rolled back'"
        " ELSE $3 END, finished_at = now() "
        "WHERE id = $1 AND owner = $4 AND state = 1",
        {StateArg::Text(Num(id)), StateArg::Text(Num(status)), StateArg::Text(message),
         StateArg::Text(me)});
    if (r.affected() == 0)
      spdlog::warn("job {} ended here after it was marked failed elsewhere", id);
  } catch (const std::exception& e) {
    // The job has left running_, so its row gets no more heartbeats; a watcher pass of some
    // instance marks it failed once owner_timeout has gone by.
    spdlog::error("job {}: its end cannot be recorded: {}", id, LogText(e.what(), kLogErrorChars));
  }
  spdlog::info("job {} ended: {}", id,
               status == kFinished ? "finished" : status == kCancelled ? "cancelled" : "failed");
  // True tells that a job was claimed, whatever its outcome, so Work looks for the next one
  // without waiting.
  return true;
}

int StateJobs::Watch() {
  const std::string me = Num(db_.instance_id());
  std::vector<std::shared_ptr<Running>> mine;
  std::string pinned_waiting;  // "{1,2}": ids whose secrets we hold
  {
    std::lock_guard l(mu_);
    for (auto& [id, job] : running_) mine.push_back(job);
    for (auto& [id, s] : secrets_) {
      if (!pinned_waiting.empty()) pinned_waiting += ',';
      pinned_waiting += Num(id);
    }
  }
  auto c = db_.Acquire();
  // The orphan check further down, run by the other instances, judges this one by that heartbeat.
  c.Exec("UPDATE kdx_state_instances SET heartbeat = now() WHERE id = $1", {StateArg::Text(me)});
  for (const auto& job : mine) {
    std::string message;
    bool changed;
    {
      std::lock_guard l(job->mu);
      // Flag and text are taken in one hold of the lock, so a text set after this point raises the
      // flag again and goes out with the next pass.
      changed = job->message_changed;
      job->message_changed = false;
      if (changed) message = job->message;
    }
    auto r = c.Exec(
        "UPDATE kdx_state_jobs SET heartbeat = now(),"
        " message = CASE WHEN $3 THEN $4 ELSE message END "
        "WHERE id = $1 AND owner = $2 AND state = 1 RETURNING cancel",
        {StateArg::Text(Num(job->id)), StateArg::Text(me),
         StateArg::Text(changed ? "true" : "false"), StateArg::Text(message)});
    // Cancelled through any instance, or given up on by another instance's watcher.
    if (r.rows() == 0 || r.Text(0, 0) == "t") job->RequestCancel();
  }
  if (!pinned_waiting.empty()) {
    // Secrets of pinned jobs cancelled through another instance before they started.
    auto r = c.Exec(
        "SELECT id FROM unnest($1::integer[]) AS w(id) WHERE NOT EXISTS"
        " (SELECT 1 FROM kdx_state_jobs j WHERE j.id = w.id AND j.state = 0)",
        {StateArg::Text("{" + pinned_waiting + "}")});
    std::lock_guard l(mu_);
    for (int i = 0; i < r.rows(); ++i) {
      auto it = secrets_.find(static_cast<int32_t>(r.Int(i, 0)));
      if (it == secrets_.end()) continue;
      std::fill(it->second.begin(), it->second.end(), '\0');
      secrets_.erase(it);
    }
  }
  const std::string timeout = Num(settings_.owner_timeout.count());
  // Both times come from the database's now(), so differing clocks of the instances do not matter.
  // With the default 10000 ms, a heartbeat 9 s old is left alone and one 11 s old fails the job.
  auto lost = c.Exec(
      "UPDATE kdx_state_jobs SET state = 3, finished_at = now(),"
      " message = 'The service instance running this job stopped (no heartbeat for ' || $1 ||"
      " ' ms); the job did not finish and its uncommitted changes were rolled back' "
      "WHERE state = 1 AND heartbeat < now() - $1::bigint * interval '1 millisecond' "
      "RETURNING id, owner",
      {StateArg::Text(timeout)});
  for (int i = 0; i < lost.rows(); ++i)
    spdlog::warn("job {} failed: its instance #{} stopped sending heartbeats", lost.Text(i, 0),
                 lost.Text(i, 1));
  // NOT EXISTS covers both an instance that removed its row on leaving and one whose heartbeat
  // went stale. Jobs pinned to this instance are left out, since Stop closes those.
  auto orphans = c.Exec(
      "UPDATE kdx_state_jobs j SET state = 3, finished_at = now(),"
      " message = 'The service instance that received this job stopped before it started; "
      "start it again' "
      "WHERE state = 0 AND pinned IS NOT NULL AND pinned <> $2 AND NOT EXISTS"
      " (SELECT 1 FROM kdx_state_instances i WHERE i.id = j.pinned"
      "  AND i.heartbeat >= now() - $1::bigint * interval '1 millisecond') RETURNING id",
      {StateArg::Text(timeout), StateArg::Text(me)});
  c.Exec(
      "DELETE FROM kdx_state_jobs WHERE state NOT IN (0, 1) "
      "AND finished_at < now() - interval '1 day'");
  return static_cast<int>(lost.rows() + orphans.rows());
}

void StateJobs::Stop() {
  std::vector<std::shared_ptr<Running>> mine;
  {
    std::lock_guard l(mu_);
    // A later call, such as the destructor's after an explicit Stop, finds the workers joined and
    // has nothing left to do.
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    for (auto& [id, job] : running_) mine.push_back(job);
  }
  cv_.notify_all();
  for (auto& job : mine) job->RequestCancel();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  if (watcher_.joinable()) watcher_.join();
  std::map<int32_t, std::string> secrets;
  {
    std::lock_guard l(mu_);
    secrets.swap(secrets_);
  }
  for (auto& [id, s] : secrets) std::fill(s.begin(), s.end(), '\0');
  try {
    // Done after the workers are joined, so none of them can claim a pinned job any more. Other
    // instances cannot claim these jobs either; without this update they would wait until a
    // watcher elsewhere finds this instance gone.
    auto c = db_.Acquire();
    c.Exec(
        "UPDATE kdx_state_jobs SET state = 3, finished_at = now(),"
        " message = 'The service instance that received this job stopped before it started; "
        "start it again' WHERE state = 0 AND pinned = $1",
        {StateArg::Text(Num(db_.instance_id()))});
  } catch (const std::exception& e) {
    spdlog::warn("jobs pinned to this instance stay waiting: {}", LogText(e.what(), kLogErrorChars));
  }
}

}  // namespace kdx::server
