// The job table shared by every instance through the state database (kdx_state_jobs).
//
// Any instance starts, polls and cancels any job. A job's row holds its request (never a
// password), its state and message, the instance that owns it while it runs, that
// owner's heartbeat and a cancel flag. Each instance runs `workers` threads that claim
// waiting jobs with FOR UPDATE SKIP LOCKED, so that a job runs exactly once whichever
// instance took the call. A job whose request carries a secret (an external source's
// password) is pinned to the instance that received it: only that one claims it, and the
// secret never leaves its memory.
//
// Each instance's watcher, every `tick`: writes the heartbeat and progress message of the
// jobs it runs and reads their cancel flags (a flag set through another instance
// interrupts the statement here within a tick); writes the outcomes of jobs that ended
// while the state database could not be reached; gives up on the jobs of instances that
// stopped; forgets finished jobs a day old.
//
// A job's outcome is what its owner saw happen, and only its owner writes it. An owner
// that loses the state database keeps running its jobs and keeps the outcomes of those
// that end meanwhile in memory, to write them once the database answers again. Another
// instance gives up on a running job only when the job's heartbeat is older than
// `owner_timeout` and that instance has itself reached the database without a break for
// `owner_timeout` (so an outage of the database, which stops every heartbeat at once,
// never looks like a dead owner). It cannot know whether the job committed, so it marks
// the job failed with a message that begins "Outcome unknown:"; an owner that was only cut
// off and comes back puts its running job back to running, or replaces that verdict with
// the job's real outcome. An instance never gives up on its own jobs; a job it claimed but
// does not know (the answer of the claim was lost) goes back to waiting.
//
// Stop() cancels the jobs running here (their state becomes Cancelled) and fails the
// waiting jobs pinned here; other waiting jobs stay for the other instances.
// Thread-safe.
#ifndef KDX_SERVER_JOBS_SHARED_JOBS_H_
#define KDX_SERVER_JOBS_SHARED_JOBS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/jobs/jobs.h"
#include "server/state/state_db.h"

namespace kdx::server {

struct StateJobSettings {
  int workers = 2;
  int max_jobs = 64;  // waiting or running over all instances
  std::chrono::milliseconds owner_timeout{10000};
  std::chrono::milliseconds tick{200};
  std::chrono::milliseconds poll{250};  // an idle worker looks for work this often
};

class SharedJobs final : public JobQueue {
 public:
  SharedJobs(StateDb& db, JobFactory factory, StateJobSettings settings);
  ~SharedJobs() override;

  int32_t Submit(const JobRequest& request) override;
  JobStatus Status(JobKind kind, int32_t id, std::string& message) override;
  void Cancel(JobKind kind, int32_t id) override;
  size_t CancelKey(uint16_t key) override;
  void Stop() override;

  // One watcher pass now (heartbeats, cancel flags, outcomes not yet written, giving up on
  // jobs of stopped instances); answers the jobs it gave up on. The watcher thread calls
  // it every tick; raises what the state database raised.
  int Watch();

  // Watcher passes that failed in a row since the last one that reached the database.
  int failed_watches() const;
  // How long the watcher has reached the database without a break (zero while it does
  // not); another instance's job may be given up on once this passes owner_timeout.
  std::chrono::milliseconds contact() const;
  // Jobs that ended here and whose outcome is not written yet.
  size_t unrecorded_outcomes() const;

  // The first words of the message of a job given up on by another instance.
  static constexpr const char* kOutcomeUnknown = "Outcome unknown:";

 private:
  struct Running;
  struct Outcome {
    int status = 0;
    std::string message;
    bool retry = false;  // its first write failed: the watcher writes it
  };
  void Work();
  bool RunOne();  // claims and runs one job; false when none waits
  using Clock = std::chrono::steady_clock;
  // Writes a job's outcome; raises what the state database raised.
  void Record(StateDb::Conn& c, int32_t id, const Outcome& outcome);
  // Watch() without its bookkeeping of the contact; `trusted`: may give up on the jobs of
  // other instances.
  int WatchPass(Clock::time_point started, bool trusted);

  StateDb& db_;
  JobFactory factory_;
  StateJobSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int32_t, std::shared_ptr<Running>> running_;
  std::map<int32_t, std::string> secrets_;  // of the waiting jobs pinned here
  // Jobs that ended here, from the end of their body until their outcome is written.
  std::map<int32_t, Outcome> ended_;
  // The watcher's contact with the database: when the last pass that reached it ended,
  // and since when such passes followed one another without a break.
  std::optional<Clock::time_point> last_contact_;
  Clock::time_point contact_since_{};
  int failed_watches_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread watcher_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_JOBS_SHARED_JOBS_H_
