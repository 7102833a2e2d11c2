#include "server/jobs/jobs.h"

#include <algorithm>
#include <exception>

#include "server/call_key.h"
#include "server/errors.h"

namespace kdx::server {

JobContext::~JobContext() = default;
JobQueue::~JobQueue() = default;

void JobContext::CheckCancelled() const {
  if (Cancelled()) throw JobCancelled{};
}

bool RunningJob::Cancelled() const {
  std::lock_guard l(mu_);
  return cancel_;
}

void RunningJob::SetProgress(std::string text) {
  std::lock_guard l(mu_);
  message_ = std::move(text);
  message_changed_ = true;
}

void RunningJob::SetInterrupter(std::function<void()> fn) {
  std::lock_guard l(mu_);
  interrupter_ = std::move(fn);
  if (cancel_ && interrupter_) interrupter_();
}

void RunningJob::RequestCancel() {
  std::lock_guard l(mu_);
  if (cancel_) return;
  cancel_ = true;
  if (interrupter_) interrupter_();
}

std::string RunningJob::TakeProgress(bool& changed) {
  std::lock_guard l(mu_);
  changed = message_changed_;
  message_changed_ = false;
  return message_;
}

JobOutcome RunJob(RunningJob& job, const std::function<std::string(JobContext&)>& run) {
  JobOutcome o;
  try {
    o.message = run(job);
    o.status = JobStatus::Finished;
  } catch (const JobCancelled&) {
    o.status = JobStatus::Cancelled;
  } catch (const std::exception& e) {
    o.status = JobStatus::Failed;
    o.message = e.what();
  } catch (...) {
    o.status = JobStatus::Failed;
    o.message = "The job failed with an unknown error";
  }
  if (job.Cancelled() && o.status != JobStatus::Finished) o.status = JobStatus::Cancelled;
  if (o.status == JobStatus::Cancelled) o.message = "Cancelled; its changes were rolled back";
  return o;
}

// A job of this table: the running job with its place in the table's life.
struct LocalJobs::Job final : RunningJob {
  JobKind kind;
  uint16_t key = 0;  // the number of the key whose call submitted it
  JobBody body;
  JobStatus status = JobStatus::Queued;  // under mu_

  Job() : RunningJob("Waiting for a worker") {}
  // A waiting job is cancelled at once; a running one is stopped; a finished one is left.
  // A running one is interrupted again by every cancel, so that a later one (Stop's) also
  // stops a statement that began after the first.
  void Cancel() {
    std::lock_guard l(mu_);
    if (status != JobStatus::Queued && status != JobStatus::Running) return;
    cancel_ = true;
    if (status == JobStatus::Queued) {
      status = JobStatus::Cancelled;
      message_ = "Cancelled before it started";
    } else if (interrupter_) {
      interrupter_();
    }
  }
  // Waiting -> running; answers false when it was cancelled while waiting.
  bool Start() {
    std::lock_guard l(mu_);
    if (status != JobStatus::Queued) return false;
    status = JobStatus::Running;
    message_ = "Running";
    return true;
  }
  void End(JobOutcome o) {
    std::lock_guard l(mu_);
    // A cancel that came after the body's end still marks a job that did not finish.
    if (cancel_ && o.status != JobStatus::Finished) {
      o.status = JobStatus::Cancelled;
      o.message = "Cancelled; its changes were rolled back";
    }
    status = o.status;
    message_ = std::move(o.message);
    interrupter_ = nullptr;
  }
  JobStatus Status(std::string& message) const {
    std::lock_guard l(mu_);
    message = message_;
    return status;
  }
};

LocalJobs::LocalJobs(int workers, int max_jobs, JobFactory factory)
    : max_jobs_(max_jobs < 1 ? 1 : max_jobs), factory_(std::move(factory)) {
  for (int i = 0; i < (workers < 1 ? 1 : workers); ++i) workers_.emplace_back([this] { Work(); });
}

LocalJobs::~LocalJobs() { Stop(); }

void LocalJobs::Stop() {
  {
    std::lock_guard l(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    for (auto& [id, job] : jobs_) job->Cancel();
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

int32_t LocalJobs::Submit(const JobRequest& request) {
  if (!factory_) throw LimitError("This job table takes no job requests");
  return Submit(request.kind, factory_(request));
}

int32_t LocalJobs::Submit(JobKind kind, JobBody body) {
  std::lock_guard l(mu_);
  if (stopping_) throw LimitError("The service is stopping; no job is accepted");
  if (static_cast<int>(queue_.size()) + active_ >= max_jobs_)
    throw LimitError("Too many jobs waiting or running (at most " + std::to_string(max_jobs_) +
                     "); try again later");
  auto job = std::make_shared<Job>();
  job->kind = kind;
  job->key = CallKey::CurrentNumber();
  job->body = std::move(body);
  const int32_t id = next_id_++;
  if (next_id_ == INT32_MAX) next_id_ = 1;
  // Forget old finished jobs beyond a bounded history.
  while (jobs_.size() >= 10000) {
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [](auto& e) {
      std::string message;
      return JobStatusIsFinal(JobStatusCode(e.second->Status(message)));
    });
    if (it == jobs_.end()) break;
    jobs_.erase(it);
  }
  jobs_[id] = job;
  queue_.push_back(job);
  cv_.notify_one();
  return id;
}

JobStatus LocalJobs::Status(JobKind kind, int32_t id, std::string& message) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard l(mu_);
    auto it = jobs_.find(id);
    // Another key's job is answered as an unknown id.
    if (it != jobs_.end() && it->second->kind == kind &&
        it->second->key == CallKey::CurrentNumber())
      job = it->second;
  }
  if (!job) {
    message = "Unknown job id " + std::to_string(id);
    return JobStatus::Unknown;
  }
  return job->Status(message);
}

void LocalJobs::Cancel(JobKind kind, int32_t id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard l(mu_);
    auto it = jobs_.find(id);
    // Another key's job is answered as an unknown id.
    if (it != jobs_.end() && it->second->kind == kind &&
        it->second->key == CallKey::CurrentNumber())
      job = it->second;
  }
  if (!job) throw ArgumentError("Unknown job id " + std::to_string(id));
  job->Cancel();
}

size_t LocalJobs::CancelKey(uint16_t key) {
  std::vector<std::shared_ptr<Job>> hit;
  {
    std::lock_guard l(mu_);
    for (auto& [id, job] : jobs_) {
      std::string message;
      if (job->key == key && !JobStatusIsFinal(JobStatusCode(job->Status(message))))
        hit.push_back(job);
    }
  }
  for (auto& job : hit) job->Cancel();
  return hit.size();
}

void LocalJobs::Work() {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = queue_.front();
      queue_.pop_front();
      if (!job->Start()) continue;  // cancelled while waiting
      ++active_;
    }
    JobOutcome outcome = RunJob(*job, job->body);
    job->body = nullptr;  // drops whatever the body held (connections, texts)
    job->End(std::move(outcome));
    std::lock_guard l(mu_);
    --active_;
  }
}

}  // namespace kdx::server
