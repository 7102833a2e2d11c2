/*
 * Keeps jobs as rows of a database table, so that several instances can submit to it, poll it and
 * cancel in it. Submit inserts a waiting row; a worker thread claims one in RunOne, builds and
 * runs its body without holding the lock, and hands the result to Record. The watcher thread runs
 * alongside, refreshing heartbeats, passing on cancel flags and writing outcomes whose first write
 * failed. Both kinds of thread share the maps of running jobs, ended jobs and secrets under mu_,
 * and Stop must join them before it settles what is left in those maps.
 */
#include "server/jobs/shared_jobs.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "server/call_key.h"
#include "server/errors.h"
#include "server/log_text.h"

namespace kdx::server {

namespace {

// The numbers stored in the state column. The SQL texts below repeat them as literals, and Status
// and RunOne cast between them and JobStatus, so the literals, these constants and that enum must
// change together.
constexpr int kQueued = 0, kRunning = 1, kFinished = 2, kFailed = 3, kCancelled = 4;

std::string Num(int64_t v) { return std::to_string(v); }

}  // namespace

// A job running on this instance: what the body sees, and what the watcher reads and
// flags.
struct SharedJobs::Running final : RunningJob {
  int32_t id = 0;
};

// Threads start in the constructor's body, once the members they use are initialized. Moving
// workers_ or watcher_ creation into the initializer list would let a thread run before later
// members exist.
SharedJobs::SharedJobs(StateDb& db, JobFactory factory, StateJobSettings settings)
    : db_(db), factory_(std::move(factory)), settings_(settings) {
  // A setting of 0 or less still gives one worker, since max(1, 0) is 1.
  for (int i = 0; i < std::max(1, settings_.workers); ++i)
    workers_.emplace_back([this] { Work(); });
  watcher_ = std::thread([this] {
    std::unique_lock l(mu_);
    while (!stopping_) {
      cv_.wait_for(l, settings_.tick);
      // Tested again because Stop may have ended the wait; another pass at this point would only
      // delay the join.
      if (stopping_) break;
      // Watch locks mu_ itself and a std::mutex cannot be locked twice by one thread, so the lock
      // is given up for the pass and taken back before the loop reads stopping_.
      l.unlock();
      try {
        Watch();
      } catch (const std::exception& e) {
        // One line per outage, not one per tick.
        if (failed_watches() == 1) spdlog::warn("job watcher: {}", LogText(e.what(), kLogErrorChars));
      }
      l.lock();
    }
  });
}

SharedJobs::~SharedJobs() { Stop(); }

// The limit is part of the INSERT: with max_jobs 64, a count of 63 inserts the row, while a count
// of 64 selects nothing and returns no row, which becomes the LimitError.
int32_t SharedJobs::Submit(const JobRequest& request) {
  factory_(request);  // the checks of the arguments; the body is built again by its runner
  const bool pinned = !request.secret.empty();
  std::lock_guard l(mu_);  // a local worker finds the secret once it can claim the job
  // Stop sets the flag under the same lock, so a submission that gets past this test has its row
  // and its secret in place before Stop goes on to settle the jobs pinned here.
  if (stopping_) throw LimitError("The service is stopping; no job is accepted");
  auto c = db_.Acquire();
  auto r = c.Exec(
      "INSERT INTO kdx_state_jobs (id, kind, state, message, arg1, arg2, arg3, arg4, pinned,"
      " key_number) "
      "SELECT nextval('kdx_state_job_ids'), $1, 0, 'Waiting for a worker', $2, $3, $4, $5, $6, "
      "$8 WHERE (SELECT count(*) FROM kdx_state_jobs WHERE state IN (0, 1)) < $7 RETURNING id",
      {StateArg::Text(Num(static_cast<int>(request.kind))), StateArg::Text(request.args[0]),
       StateArg::Text(request.args[1]), StateArg::Text(request.args[2]),
       StateArg::Text(request.args[3]),
       pinned ? StateArg::Text(Num(db_.instance_id())) : StateArg::Null(),
       StateArg::Text(Num(settings_.max_jobs)),
       StateArg::Text(Num(CallKey::CurrentNumber()))});
  if (r.rows() == 0)
    throw LimitError("Too many jobs waiting or running (at most " + Num(settings_.max_jobs) +
                     " over all instances); try again later");
  const auto id = static_cast<int32_t>(r.Int(0, 0));
  if (pinned) secrets_[id] = request.secret;
  // Only shortens the wait. Idle workers also poll, which is how they find jobs submitted through
  // another instance.
  cv_.notify_one();
  return id;
}

JobStatus SharedJobs::Status(JobKind kind, int32_t id, std::string& message) {
  auto c = db_.Acquire();
  // Another key's job is answered as an unknown id.
  auto r = c.Exec(
      "SELECT state, message FROM kdx_state_jobs WHERE id = $1 AND kind = $2 AND key_number = $3",
      {StateArg::Text(Num(id)), StateArg::Text(Num(static_cast<int>(kind))),
       StateArg::Text(Num(CallKey::CurrentNumber()))});
  if (r.rows() == 0) {
    message = "Unknown job id " + Num(id);
    return JobStatus::Unknown;
  }
  message = std::string(r.Text(0, 1));
  return static_cast<JobStatus>(r.Int(0, 0));
}

// One statement handles both cases: a waiting row becomes cancelled at once, while a running row
// keeps its state and only gets the flag, so that its owner still records how it ended. The CASE
// expressions all read the row as it was before the update, so setting state does not disturb the
// others. The answer counts both kinds.
size_t SharedJobs::CancelKey(uint16_t key) {
  auto c = db_.Acquire();
  auto r = c.Exec(
      "UPDATE kdx_state_jobs SET cancel = true,"
      " message = CASE WHEN state = 0 THEN 'Cancelled before it started' ELSE message END,"
      " finished_at = CASE WHEN state = 0 THEN now() ELSE finished_at END,"
      " state = CASE WHEN state = 0 THEN 4 ELSE state END "
      "WHERE key_number = $1 AND state IN (0, 1) RETURNING id",
      {StateArg::Text(Num(key))});
  std::vector<std::shared_ptr<Running>> local;
  {
    std::lock_guard l(mu_);
    for (int i = 0; i < r.rows(); ++i) {
      const auto id = static_cast<int32_t>(r.Int(i, 0));
      secrets_.erase(id);
      if (auto it = running_.find(id); it != running_.end()) local.push_back(it->second);
    }
  }
  // Running here: stopped now. Running elsewhere: its owner's watcher reads the flag.
  for (auto& job : local) job->RequestCancel();
  return static_cast<size_t>(r.rows());
}

void SharedJobs::Cancel(JobKind kind, int32_t id) {
  auto c = db_.Acquire();
  auto r = c.Exec(
      "UPDATE kdx_state_jobs SET cancel = true,"
      " message = CASE WHEN state = 0 THEN 'Cancelled before it started' ELSE message END,"
      " finished_at = CASE WHEN state = 0 THEN now() ELSE finished_at END,"
      " state = CASE WHEN state = 0 THEN 4 ELSE state END "
      "WHERE id = $1 AND kind = $2 AND key_number = $3 AND state IN (0, 1) RETURNING owner",
      {StateArg::Text(Num(id)), StateArg::Text(Num(static_cast<int>(kind))),
       StateArg::Text(Num(CallKey::CurrentNumber()))});
  if (r.rows() == 0) {
    // No row was updated, which means either a finished job or an id this key does not know; the
    // second query tells them apart.
    auto known = c.Exec(
        "SELECT 1 FROM kdx_state_jobs WHERE id = $1 AND kind = $2 AND key_number = $3",
        {StateArg::Text(Num(id)), StateArg::Text(Num(static_cast<int>(kind))),
         StateArg::Text(Num(CallKey::CurrentNumber()))});
    if (known.rows() == 0) throw ArgumentError("Unknown job id " + Num(id));
    return;  // finished: left as it is
  }
  // Stays null for a job that was still waiting, and for one a local worker has claimed but not
  // yet put in running_. In that second case the flag in the row takes effect at a later watcher
  // pass.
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

// A worker that ran a job looks for the next one at once; it sleeps for `poll` only when nothing
// waited or the attempt raised. RunOne is called without mu_, which it takes itself.
void SharedJobs::Work() {
  bool failing = false;
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (stopping_) return;
    }
    bool ran = false;
    try {
      ran = RunOne();
      failing = false;
    } catch (const std::exception& e) {
      if (!failing) spdlog::warn("job worker: {}", LogText(e.what(), kLogErrorChars));  // once per outage
      failing = true;
    }
    if (ran) continue;
    std::unique_lock l(mu_);
    // Tested under the lock that the wait then releases, so Stop cannot set the flag and notify
    // between the test and the wait, which would leave the worker asleep for a whole poll.
    if (stopping_) return;
    cv_.wait_for(l, settings_.poll);
  }
}

// Takes a job through claim, registration in running_, body, ended_ and Record. From registration
// on, the id stays in one of the two maps until its outcome is written, which is what the watcher
// relies on to recognise it.
bool SharedJobs::RunOne() {
  const std::string me = Num(db_.instance_id());
  JobRequest request;
  int32_t id = 0;
  {
    // The block ends the use of this connection before the body runs, so a long job does not keep
    // it from the other users of the state database.
    auto c = db_.Acquire();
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
    // Columns 0 and 1 are id and kind, so args[0] comes from column 2 and args[3] from column 5.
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
    // Between the claim and this line the row says running here while running_ does not list it.
    // WatchPass does not put it back to waiting in that gap, because it also requires a heartbeat
    // older than owner_timeout and the claim has just set a new one.
    running_[id] = job;
    // Stop copies running_ right after setting the flag, so a job registered later is not in its
    // list and has to be cancelled here; otherwise the join would wait for the whole body.
    if (stopping_) job->RequestCancel();
  }
  spdlog::info("job {} started on this instance", id);
  JobOutcome ended = RunJob(*job, [&](JobContext& ctx) {
    // Built inside the callback so that an error of the factory becomes the job's failed outcome
    // instead of leaving RunOne with the row still marked running.
    JobBody body = factory_(request);
    std::fill(request.secret.begin(), request.secret.end(), '\0');
    return body(ctx);
  });
  // Repeated for the case where the factory raised and the wipe inside the callback was not
  // reached.
  std::fill(request.secret.begin(), request.secret.end(), '\0');
  const int status = static_cast<int>(ended.status);
  // retry starts false: while this thread makes the first attempt, the watcher counts the id as
  // known but does not write the outcome as well.
  const Outcome outcome{status, std::move(ended.message), false};
  {
    // Known here from the end of the body until the outcome is written, so that the
    // watcher never takes the job for one this instance does not run.
    std::lock_guard l(mu_);
    running_.erase(id);
    ended_[id] = outcome;
  }
  bool written = false;
  try {
    auto c = db_.Acquire();
    Record(c, id, outcome);
    written = true;
  } catch (const std::exception& e) {
    spdlog::warn("job {}: its outcome is written once the state database answers: {}", id,
                 LogText(e.what(), kLogErrorChars));
  }
  {
    std::lock_guard l(mu_);
    // After a failed write the entry stays with retry set, and the next watcher pass that reaches
    // it, or Stop, writes it.
    if (written) ended_.erase(id);
    else ended_[id].retry = true;
  }
  spdlog::info("job {} ended: {}", id,
               status == kFinished ? "finished" : status == kCancelled ? "cancelled" : "failed");
  // True for a failed or cancelled job too: it means that a job was taken, not that it succeeded.
  return true;
}

// The flag in the row can override the status passed in. With cancel set, a status of 3 is stored
// as 4, while 2 stays 2 because the body's work was completed.
void SharedJobs::Record(StateDb::Conn& c, int32_t id, const Outcome& o) {
  // A job cancelled through any instance reads as cancelled unless it finished; a verdict
  // of another instance that gave up on it too early gives way to the real outcome.
  auto r = c.Exec(
      "UPDATE kdx_state_jobs SET"
      " state = CASE WHEN cancel AND $2 <> 2 THEN 4 ELSE $2::smallint END,"
      " message = CASE WHEN cancel AND $2 <> 2 THEN 'Cancelled; its changes were rolled back'"
      " ELSE $3 END, finished_at = now() "
      "WHERE id = $1 AND owner = $4 AND (state = 1 OR (state = 3 AND starts_with(message, $5)))",
      {StateArg::Text(Num(id)), StateArg::Text(Num(o.status)), StateArg::Text(o.message),
       StateArg::Text(Num(db_.instance_id())), StateArg::Text(kOutcomeUnknown)});
  // Not raised as an error: the row has no state left that this outcome may replace, so callers
  // drop it instead of trying again.
  if (r.affected() == 0) spdlog::warn("job {} ended here but its row no longer takes its outcome", id);
}

int SharedJobs::failed_watches() const {
  std::lock_guard l(mu_);
  return failed_watches_;
}

// Measured up to the end of the last good pass, not up to now. A span begun at 1000 ms whose last
// pass ended at 8000 ms gives 7000, and the first pass of a span gives 0.
std::chrono::milliseconds SharedJobs::contact() const {
  std::lock_guard l(mu_);
  if (!last_contact_) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(*last_contact_ - contact_since_);
}

size_t SharedJobs::unrecorded_outcomes() const {
  std::lock_guard l(mu_);
  return ended_.size();
}

int SharedJobs::Watch() {
  const auto started = Clock::now();
  // The longest pause between passes that still counts as unbroken contact: 5000 ms for the
  // default owner_timeout of 10000.
  const auto gap = settings_.owner_timeout / 2;
  bool trusted;  // this instance's view of the heartbeats spans owner_timeout
  {
    std::lock_guard l(mu_);
    // Judged before the pass, from earlier passes only. With the defaults, the last one must have
    // ended at most 5 s ago and the span must have begun at least 10 s ago.
    trusted = last_contact_ && started - *last_contact_ <= gap &&
              started - contact_since_ >= settings_.owner_timeout;
  }
  try {
    const int given_up = WatchPass(started, trusted);
    std::lock_guard l(mu_);
    const auto now = Clock::now();
    // A pass that ends long after the one before (a slow or hung database, a stalled
    // process) starts a new span of contact.
    if (!last_contact_ || now - *last_contact_ > gap) {
      if (failed_watches_ > 0) spdlog::info("job watcher: the state database answers again");
      contact_since_ = now;
    }
    last_contact_ = now;
    failed_watches_ = 0;
    return given_up;
  } catch (...) {
    std::lock_guard l(mu_);
    // The next good pass then opens a new span, so a full owner_timeout of contact has to build up
    // again before this instance gives up on other instances' jobs.
    last_contact_.reset();
    ++failed_watches_;
    throw;
  }
}

// Copies what it needs under mu_ and talks to the database without it, so workers and callers are
// not held up by a slow statement. An exception ends the pass where it stands; the following tick
// starts over from the maps.
int SharedJobs::WatchPass(Clock::time_point started, bool trusted) {
  const std::string me = Num(db_.instance_id());
  std::vector<std::shared_ptr<Running>> mine;
  std::vector<std::pair<int32_t, Outcome>> unwritten;
  std::string known;           // "{1,2}": ids running here or ended here, not yet written
  std::string pinned_waiting;  // "{1,2}": ids whose secrets we hold
  auto add = [](std::string& list, int32_t id) {
    list += list.empty() ? "" : ",";
    list += Num(id);
  };
  {
    std::lock_guard l(mu_);
    for (auto& [id, job] : running_) {
      mine.push_back(job);
      add(known, id);
    }
    for (auto& [id, o] : ended_) {
      add(known, id);
      if (o.retry) unwritten.emplace_back(id, o);
    }
    for (auto& [id, s] : secrets_) add(pinned_waiting, id);
  }
  const std::string timeout = Num(settings_.owner_timeout.count());
  auto c = db_.Acquire();
  // Comes first because other instances spare the jobs of an instance whose own heartbeat is
  // fresh, even if a job's heartbeat is late.
  c.Exec("UPDATE kdx_state_instances SET heartbeat = now() WHERE id = $1", {StateArg::Text(me)});
  for (const auto& job : mine) {
    bool changed;
    const std::string message = job->TakeProgress(changed);
    // A job another instance gave up on while this one was cut off from the database runs
    // on here: it is marked running again, with its progress.
    auto r = c.Exec(
        "WITH old AS (SELECT state FROM kdx_state_jobs WHERE id = $1 AND owner = $2 FOR UPDATE) "
        "UPDATE kdx_state_jobs j SET heartbeat = now(), state = 1, finished_at = NULL,"
        " message = CASE WHEN $3 OR old.state = 3 THEN $4 ELSE j.message END "
        "FROM old WHERE j.id = $1"
        " AND (old.state = 1 OR (old.state = 3 AND starts_with(j.message, $5))) "
        "RETURNING j.cancel, old.state",
        {StateArg::Text(Num(job->id)), StateArg::Text(me),
         StateArg::Text(changed ? "true" : "false"), StateArg::Text(message),
         StateArg::Text(kOutcomeUnknown)});
    if (r.rows() == 0) {
      spdlog::warn("job {}: its row is gone or no longer running; the job is cancelled", job->id);
      job->RequestCancel();
      continue;
    }
    if (r.Int(0, 1) == kFailed)
      spdlog::warn("job {} runs here though another instance gave up on it; marked running again",
                   job->id);
    // PostgreSQL writes a true boolean as "t" in text form.
    if (r.Text(0, 0) == "t") job->RequestCancel();  // cancelled through any instance
  }
  for (const auto& [id, outcome] : unwritten) {
    // The entry is erased only after Record returns; if it raises, this one and the rest stay in
    // ended_ for a later pass.
    Record(c, id, outcome);
    std::lock_guard l(mu_);
    ended_.erase(id);
    spdlog::info("job {}: its outcome is written now that the state database answers", id);
  }
  // A job this instance claimed but does not know: the answer of its claim was lost, so
  // its body never ran here. It waits again for any worker.
  auto unclaimed = c.Exec(
      "UPDATE kdx_state_jobs SET state = 0, owner = NULL, heartbeat = NULL,"
      " message = 'Waiting for a worker' "
      "WHERE state = 1 AND owner = $1 AND NOT (id = ANY($2::integer[]))"
      " AND heartbeat < now() - $3::bigint * interval '1 millisecond' RETURNING id",
      {StateArg::Text(me), StateArg::Text("{" + known + "}"), StateArg::Text(timeout)});
  for (int i = 0; i < unclaimed.rows(); ++i)
    spdlog::warn("job {} was claimed here but never started; it waits again", unclaimed.Text(i, 0));
  if (!pinned_waiting.empty()) {
    // Secrets of pinned jobs cancelled through another instance before they started.
    auto r = c.Exec(
        "SELECT id FROM unnest($1::integer[]) AS w(id) WHERE NOT EXISTS"
        " (SELECT 1 FROM kdx_state_jobs j WHERE j.id = w.id AND j.state IN (0, 1))",
        {StateArg::Text("{" + pinned_waiting + "}")});
    std::lock_guard l(mu_);
    for (int i = 0; i < r.rows(); ++i) {
      auto it = secrets_.find(static_cast<int32_t>(r.Int(i, 0)));
      // A worker or a cancel may have taken the secret since the ids were copied.
      if (it == secrets_.end()) continue;
      std::fill(it->second.begin(), it->second.end(), '\0');
      secrets_.erase(it);
    }
  }
  int given_up = 0;
  // Giving up on another instance's jobs needs a view of the heartbeats that spans
  // owner_timeout, up to this moment; an instance whose own heartbeat is fresh is alive and
  // answers for its jobs itself.
  if (trusted && Clock::now() - started <= settings_.owner_timeout / 2) {
    auto lost = c.Exec(
        "UPDATE kdx_state_jobs SET state = 3, finished_at = now(),"
        " message = $3 || ' the instance running it stopped (no heartbeat for ' || $1 ||"
        " ' ms) before it recorded whether its changes were committed' "
        "WHERE state = 1 AND owner <> $2"
        " AND heartbeat < now() - $1::bigint * interval '1 millisecond' AND NOT EXISTS"
        " (SELECT 1 FROM kdx_state_instances i WHERE i.id = owner"
        "  AND i.heartbeat >= now() - $1::bigint * interval '1 millisecond') "
        "RETURNING id, owner",
        {StateArg::Text(timeout), StateArg::Text(me), StateArg::Text(kOutcomeUnknown)});
    for (int i = 0; i < lost.rows(); ++i)
      spdlog::warn("job {}: outcome unknown; its instance #{} stopped sending heartbeats",
                   lost.Text(i, 0), lost.Text(i, 1));
    // Waiting jobs pinned to a stopped instance cannot be claimed by any other, so they are failed
    // here instead of waiting forever.
    auto orphans = c.Exec(
        "UPDATE kdx_state_jobs j SET state = 3, finished_at = now(),"
        " message = 'The service instance that received this job stopped before it started; "
        "start it again' "
        "WHERE state = 0 AND pinned IS NOT NULL AND pinned <> $2 AND NOT EXISTS"
        " (SELECT 1 FROM kdx_state_instances i WHERE i.id = j.pinned"
        "  AND i.heartbeat >= now() - $1::bigint * interval '1 millisecond') RETURNING id",
        {StateArg::Text(timeout), StateArg::Text(me)});
    given_up = static_cast<int>(lost.rows() + orphans.rows());
  }
  c.Exec(
      "DELETE FROM kdx_state_jobs WHERE state NOT IN (0, 1) "
      "AND finished_at < now() - interval '1 day'");
  return given_up;
}

void SharedJobs::Stop() {
  std::vector<std::shared_ptr<Running>> mine;
  {
    std::lock_guard l(mu_);
    // Both conditions together mean that an earlier call has already joined the workers; the
    // destructor's call after an explicit Stop ends here.
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    for (auto& [id, job] : running_) mine.push_back(job);
  }
  cv_.notify_all();
  for (auto& job : mine) job->RequestCancel();
  // Joined without holding mu_, since the workers need it to file their outcomes and leave their
  // loop.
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
  std::map<int32_t, Outcome> ended;
  {
    std::lock_guard l(mu_);
    ended.swap(ended_);
  }
  try {
    auto c = db_.Acquire();
    // Each entry is erased once written, so if Record raises, `ended` holds exactly the outcomes
    // that the handler below must report.
    for (auto it = ended.begin(); it != ended.end(); it = ended.erase(it))
      Record(c, it->first, it->second);
    // Runs after the joins, when no worker here can still claim these rows; other instances skip
    // them because of the pin.
    c.Exec(
        "UPDATE kdx_state_jobs SET state = 3, finished_at = now(),"
        " message = 'The service instance that received this job stopped before it started; "
        "start it again' WHERE state = 0 AND pinned = $1",
        {StateArg::Text(Num(db_.instance_id()))});
  } catch (const std::exception& e) {
    for (const auto& [id, o] : ended)
      spdlog::error("job {} ended {} here; the state database did not take its outcome", id,
                    o.status == kFinished ? "finished" : o.status == kCancelled ? "cancelled" : "failed");
    spdlog::warn("jobs pinned to this instance stay waiting: {}", LogText(e.what(), kLogErrorChars));
  }
}

}  // namespace kdx::server
