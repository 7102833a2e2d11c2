// Background jobs (ExternalDataInit, BespokeDataInit): a bounded queue served by a fixed
// number of worker threads. A job body reports progress, checks for cancellation and
// registers an interrupter that stops its statement in progress. Thread-safe.
#ifndef KDX_SERVER_JOBS_JOBS_H_
#define KDX_SERVER_JOBS_JOBS_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kdx/job_status.h"

namespace kdx::server {

enum class JobKind { External, Bespoke };

class JobContext {
 public:
  virtual ~JobContext();
  virtual bool Cancelled() const = 0;
  // Throws JobCancelled when the job was cancelled.
  void CheckCancelled() const;
  virtual void SetProgress(std::string text) = 0;
  // `fn` is called (from another thread) when the job is cancelled; cleared by the scope.
  virtual void SetInterrupter(std::function<void()> fn) = 0;
};

struct JobCancelled {};

// Registers an interrupter for its lifetime. Declare it after the connection leases it
// interrupts, so that it is cleared before they go back to the pool.
class InterruptScope {
 public:
  InterruptScope(JobContext& ctx, std::function<void()> fn) : ctx_(ctx) {
    ctx_.SetInterrupter(std::move(fn));
  }
  ~InterruptScope() { ctx_.SetInterrupter(nullptr); }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  JobContext& ctx_;
};

// Runs the job; answers the final message. Throws to fail with the exception's text.
using JobBody = std::function<std::string(JobContext&)>;

// A job running on this instance, whichever table keeps it: what its body sees (the cancel
// flag, the progress text, the interrupter) and what a cancel does to it. Thread-safe.
class RunningJob : public JobContext {
 public:
  explicit RunningJob(std::string message = "Running") : message_(std::move(message)) {}
  bool Cancelled() const override;
  void SetProgress(std::string text) override;
  void SetInterrupter(std::function<void()> fn) override;
  // Flags the job cancelled and stops its statement in progress; a second call does
  // nothing.
  void RequestCancel();
  // The progress text; `changed` answers whether it was set since the last call.
  std::string TakeProgress(bool& changed);

 protected:
  mutable std::mutex mu_;
  bool cancel_ = false;
  std::string message_;
  bool message_changed_ = false;
  std::function<void()> interrupter_;
};

// How a job ended.
struct JobOutcome {
  JobStatus status = JobStatus::Failed;
  std::string message;
};
// Runs `run` (which builds the job's body and runs it) on `job` and answers how it ended:
// finished with the body's message; failed with the text of what it raised; cancelled when
// it was cancelled and did not finish, whatever it raised.
JobOutcome RunJob(RunningJob& job, const std::function<std::string(JobContext&)>& run);

// A job as its Init call asked for it: enough to build its body on any instance.
// External: data name, alias, login, request. Bespoke: class, data name, connection
// string, request. `secret` (an external source's password) stays in the memory of the
// instance that received the call.
struct JobRequest {
  JobKind kind = JobKind::External;
  std::string args[4];
  std::string secret;
};
// Checks a request and builds its body; ArgumentError for a wrong argument.
using JobFactory = std::function<JobBody(const JobRequest&)>;

// The job table the service's job operations use: in process (LocalJobs) or shared by
// every instance through the state database (SharedJobs). Thread-safe.
class JobQueue {
 public:
  virtual ~JobQueue();
  // Checks the request (ArgumentError: nothing is queued) and queues the job; answers its
  // identifier. LimitError when max_jobs wait or run.
  virtual int32_t Submit(const JobRequest& request) = 0;
  // State and message of a job of that kind (JobStatus::Unknown for any other id, and for
  // a job that another key submitted: a job belongs to the CallKey of its Submit).
  virtual JobStatus Status(JobKind kind, int32_t id, std::string& message) = 0;
  // Cancels a waiting or running job; a finished one is left as it is. ArgumentError for
  // an unknown id (another key's job included).
  virtual void Cancel(JobKind kind, int32_t id) = 0;
  // Cancels every waiting or running job that key number `key` submitted (its key was
  // removed); answers how many.
  virtual size_t CancelKey(uint16_t key) = 0;
  // Cancels what runs here and joins the workers; safe to call twice.
  virtual void Stop() = 0;
};

// The in-process job table of a single instance: what it knows is lost when it stops.
class LocalJobs final : public JobQueue {
 public:
  // `factory` builds the bodies of Submit(const JobRequest&).
  LocalJobs(int workers, int max_jobs, JobFactory factory = {});
  ~LocalJobs() override;  // cancels what runs, drops what waits, joins the workers

  int32_t Submit(const JobRequest& request) override;
  // Queues a job with its body; answers its identifier. LimitError when max_jobs wait or
  // run.
  int32_t Submit(JobKind kind, JobBody body);
  JobStatus Status(JobKind kind, int32_t id, std::string& message) override;
  void Cancel(JobKind kind, int32_t id) override;
  size_t CancelKey(uint16_t key) override;
  void Stop() override;

 private:
  struct Job;
  void Work();

  int max_jobs_;
  JobFactory factory_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int32_t, std::shared_ptr<Job>> jobs_;
  std::deque<std::shared_ptr<Job>> queue_;
  int32_t next_id_ = 1;
  int active_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_JOBS_JOBS_H_
