// CancelSwitch: how another thread abandons the call a session has in flight.
//
// The session marks each call (BeginCall/EndCall); its channel registers a waker for the
// time of each transfer. Cancel() from any thread, while a call is marked, raises the
// switch and runs the waker, so that a transfer waiting on the network notices at once;
// the channel then abandons the transfer and raises kdx::CancelledException. Cancel()
// outside a call does nothing, and the next call starts with the switch lowered.
#ifndef KDX_TRANSPORT_CANCEL_SWITCH_H_
#define KDX_TRANSPORT_CANCEL_SWITCH_H_

#include <atomic>
#include <mutex>

namespace kdx::transport {

class CancelSwitch {
 public:
  using Waker = void (*)(void* arg);

  // The session side. Calls may nest (depth counted); the outermost resets the switch.
  void BeginCall() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_++ == 0) raised_.store(false, std::memory_order_relaxed);
  }
  void EndCall() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--depth_ == 0) raised_.store(false, std::memory_order_relaxed);
  }
  // Any thread.
  void Cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ == 0) return;
    raised_.store(true, std::memory_order_release);
    if (waker_) waker_(waker_arg_);
  }

  // The channel side: whether the call in flight is to be abandoned.
  bool Raised() const { return raised_.load(std::memory_order_acquire); }
  // Registers the waker of the transfer under way; Detach() before what `arg` points to
  // goes away. Waker runs under the switch's lock and must not call back into it.
  void Attach(Waker waker, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    waker_ = waker;
    waker_arg_ = arg;
  }
  void Detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    waker_ = nullptr;
    waker_arg_ = nullptr;
  }

 private:
  std::mutex mutex_;
  int depth_ = 0;
  std::atomic<bool> raised_{false};
  Waker waker_ = nullptr;
  void* waker_arg_ = nullptr;
};

// Marks a call for the time of its scope (the session side of the switch); does nothing
// without a switch.
class CallScope {
 public:
  CallScope() = default;
  explicit CallScope(CancelSwitch* s) { Begin(s); }
  ~CallScope() {
    if (switch_) switch_->EndCall();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  void Begin(CancelSwitch* s) {
    if (switch_ || !s) return;
    switch_ = s;
    s->BeginCall();
  }

 private:
  CancelSwitch* switch_ = nullptr;
};

}  // namespace kdx::transport

#endif  // KDX_TRANSPORT_CANCEL_SWITCH_H_
