// Cancellation of the call that a worker thread is serving. The HTTP layer makes one
// CallCancel per request, installs it on the worker thread for the length of the call
// (CallCancel::Scope) and calls Cancel() from any thread when the client's connection
// closes before the answer is sent. Whatever runs a statement for the call registers how
// to interrupt it (a connection's Interrupter) while the statement may run; Cancel() runs
// every registered interrupter, and one registered after Cancel() runs at once.
// A call may also keep holds (Hold): what it takes for the rest of its length, such as its
// place among a data name's calls; they are given back when its Scope ends.
// Thread-safe, but for the holds, which only the thread serving the call touches.
#ifndef KDX_SERVER_CALL_CANCEL_H_
#define KDX_SERVER_CALL_CANCEL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace kdx::server {

class CallCancel {
 public:
  CallCancel() = default;
  CallCancel(const CallCancel&) = delete;
  CallCancel& operator=(const CallCancel&) = delete;

  // Keeps `interrupt` until Remove(answered id); runs it now (and keeps nothing) when the
  // call is cancelled already. Answers an id for Remove (0 when it ran at once).
  uint64_t Add(std::function<void()> interrupt);
  void Remove(uint64_t id);

  // Marks the call cancelled and runs the registered interrupters once each.
  void Cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // The call of the calling thread, or null outside a call.
  static CallCancel* Current();

  // Keeps `release` under `key` until the call's Scope ends, which runs it. Holds(key) tells
  // whether the call keeps one of that key already. Only on the thread serving the call.
  void Hold(const void* key, std::function<void()> release);
  bool Holds(const void* key) const;

  // Installs `c` as the calling thread's call until destroyed (then the previous one); its
  // end gives back the call's holds, last taken first.
  class Scope {
   public:
    explicit Scope(CallCancel* c);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallCancel* previous_;
  };

  // Registers `interrupt` with the calling thread's call (when there is one) until
  // destroyed.
  class Registration {
   public:
    explicit Registration(std::function<void()> interrupt);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    CallCancel* call_;
    uint64_t id_ = 0;
  };

 private:
  std::mutex mu_;
  std::atomic<bool> cancelled_{false};
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> interrupters_;
  std::vector<std::pair<const void*, std::function<void()>>> holds_;
};

// The client address of the call that the calling thread serves: the HTTP worker sets it
// for the length of a call, beside CallCancel::Scope. Limits kept per client (open uploads)
// count by it.
class CallAddress {
 public:
  // The address text (as the log shows it); "" outside a call.
  static std::string_view Current();

  // Installs `address` as the calling thread's until destroyed (then the previous one).
  // `address` must outlive the scope.
  class Scope {
   public:
    explicit Scope(std::string_view address);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::string_view previous_;
  };
};

}  // namespace kdx::server

#endif  // KDX_SERVER_CALL_CANCEL_H_
