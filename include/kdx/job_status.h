// kdx::JobStatus: the state of a server-side job as ExternalDataStatus and BespokeDataStatus
// answer it (the Integer they return), as the reference service kdx-dataservice defines
// the codes. The library hands the code on unchanged; another service may answer values
// outside this list. Plain constants: usable from any thread.
#ifndef KDX_JOB_STATUS_H_
#define KDX_JOB_STATUS_H_

#include <cstdint>

namespace kdx {

enum class JobStatus : int32_t {
  Queued = 0,     // accepted, waiting for a job worker
  Running = 1,    // on a worker; the message tells its progress
  Finished = 2,   // ended and committed; the message sums it up
  Failed = 3,     // ended with an error (its changes rolled back); the message is the error
  Cancelled = 4,  // cancelled before it started, or while it ran (its changes rolled back)
  Unknown = -1,   // no job of that kind has this identifier (or it was forgotten)
};

// The Integer the status operations answer for `status`.
constexpr int32_t JobStatusCode(JobStatus status) { return static_cast<int32_t>(status); }

// Whether a job in the state `code` will change no more: anything but Queued and Running
// (codes unknown to this list included).
constexpr bool JobStatusIsFinal(int32_t code) {
  return code != JobStatusCode(JobStatus::Queued) && code != JobStatusCode(JobStatus::Running);
}

}  // namespace kdx

#endif  // KDX_JOB_STATUS_H_
