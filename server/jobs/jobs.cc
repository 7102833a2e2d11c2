#include "server/jobs/jobs.h"

#include <algorithm>
#include <exception>

#include "server/errors.h"

namespace kdx::server {

JobContext::~JobContext() = default;
JobQueue::~JobQueue() = default;

void JobContext::CheckCancelled() const {
  if (Cancelled()) throw JobCancelled{};
}

struct LocalJobs::Job final : JobContext {
  JobKind kind;
  JobBody body;
  mutable std::mutex mu;
  JobStatus status = JobStatus::Queued;
  std::string message = "Waiting for a worker";
  bool cancel = false;
  std::function<void()> interrupter;

  bool Cancelled() const override {
    std::lock_guard l(mu);
    return cancel;
  }
  void SetProgress(std::string text) override {
    std::lock_guard l(mu);
    message = std::move(text);
  }
  void SetInterrupter(std::function<void()> fn) override {
    std::lock_guard l(mu);
    interrupter = std::move(fn);
    if (cancel && interrupter) interrupter();
  }
  void RequestCancel() {
    std::lock_guard l(mu);
    if (status != JobStatus::Queued && status != JobStatus::Running) return;
    cancel = true;
    if (status == JobStatus::Queued) {
      status = JobStatus::Cancelled;
      message = "Cancelled before it started";
    } else if (interrupter) {
      interrupter();
    }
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
    for (auto& [id, job] : jobs_) job->RequestCancel();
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
  job->body = std::move(body);
  const int32_t id = next_id_++;
  if (next_id_ == INT32_MAX) next_id_ = 1;
  // Forget old finished jobs beyond a bounded history.
  while (jobs_.size() >= 10000) {
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [](auto& e) {
      std::lock_guard jl(e.second->mu);
      return JobStatusIsFinal(JobStatusCode(e.second->status));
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
    if (it != jobs_.end() && it->second->kind == kind) job = it->second;
  }
  if (!job) {
    message = "Unknown job id " + std::to_string(id);
    return JobStatus::Unknown;
  }
  std::lock_guard jl(job->mu);
  message = job->message;
  return job->status;
}

void LocalJobs::Cancel(JobKind kind, int32_t id) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard l(mu_);
    auto it = jobs_.find(id);
    if (it != jobs_.end() && it->second->kind == kind) job = it->second;
  }
  if (!job) throw ArgumentError("Unknown job id " + std::to_string(id));
  job->RequestCancel();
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
      std::lock_guard jl(job->mu);
      if (job->status != JobStatus::Queued) continue;  // cancelled while waiting
      job->status = JobStatus::Running;
      job->message = "Running";
      ++active_;
    }
    JobStatus status;
    std::string message;
    try {
      message = job->body(*job);
      status = JobStatus::Finished;
    } catch (const JobCancelled&) {
      status = JobStatus::Cancelled;
    } catch (const std::exception& e) {
      status = JobStatus::Failed;
      message = e.what();
    } catch (...) {
      status = JobStatus::Failed;
      message = "The job failed with an unknown error";
    }
    job->body = nullptr;  // drops whatever the body held (connections, texts)
    {
      std::lock_guard jl(job->mu);
      if (job->cancel && status != JobStatus::Finished) {
        status = JobStatus::Cancelled;
        message = "Cancelled; its changes were rolled back";
      }
      job->status = status;
      job->message = std::move(message);
      job->interrupter = nullptr;
    }
    std::lock_guard l(mu_);
    --active_;
  }
}

}  // namespace kdx::server
