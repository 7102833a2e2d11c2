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
// interrupts the statement here within a tick); marks failed every running job whose
// owner's heartbeat is older than `owner_timeout` and every waiting pinned job whose
// instance stopped; forgets finished jobs a day old.
//
// Stop() cancels the jobs running here (their state becomes Cancelled) and fails the
// waiting jobs pinned here; other waiting jobs stay for the other instances.
// Thread-safe.
#ifndef KDX_SERVER_STATE_JOBS_H_
#define KDX_SERVER_STATE_JOBS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/jobs.h"
#include "server/state_db.h"

namespace kdx::server {

struct StateJobSettings {
  int workers = 2;
  int max_jobs = 64;  // waiting or running over all instances
  std::chrono::milliseconds owner_timeout{10000};
  std::chrono::milliseconds tick{200};
  std::chrono::milliseconds poll{250};  // an idle worker looks for work this often
};

class StateJobs final : public JobQueue {
 public:
  StateJobs(StateDb& db, JobFactory factory, StateJobSettings settings);
  ~StateJobs() override;

  int32_t Submit(const JobRequest& request) override;
  JobStatus Status(JobKind kind, int32_t id, std::string& message) override;
  void Cancel(JobKind kind, int32_t id) override;
  void Stop() override;

  // One watcher pass now (heartbeats, cancel flags, failing jobs of stopped instances);
  // answers the jobs it marked failed. The watcher thread calls it every tick.
  int Watch();

 private:
  struct Running;
  void Work();
  bool RunOne();  // claims and runs one job; false when none waits

  StateDb& db_;
  JobFactory factory_;
  StateJobSettings settings_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int32_t, std::shared_ptr<Running>> running_;
  std::map<int32_t, std::string> secrets_;  // of the waiting jobs pinned here
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread watcher_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_STATE_JOBS_H_
