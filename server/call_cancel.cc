/*
 * Thread-local variables carry a call's cancellation state and client address to the code beneath
 * it, and nested scopes save and restore them. Cancel() may come from another thread and meets
 * Add() at mu_, under which the flag is set and checked. So an interrupter is either in the map
 * when Cancel() walks it or run by Add() itself.
 */
#include "server/call_cancel.h"

#include <utility>
#include <vector>

namespace kdx::server {

namespace {
thread_local CallCancel* t_current = nullptr;
thread_local std::string_view t_address;
}  // namespace

uint64_t CallCancel::Add(std::function<void()> interrupt) {
  {
    std::lock_guard l(mu_);
    if (!cancelled()) {
      const uint64_t id = next_id_++;
      interrupters_.emplace(id, std::move(interrupt));
      return id;
    }
  }
  // Runs outside the lock, on the registering thread.
  interrupt();
  return 0;
}

void CallCancel::Remove(uint64_t id) {
  if (id == 0) return;
  std::lock_guard l(mu_);
  interrupters_.erase(id);
}

void CallCancel::Cancel() {
  // The interrupters run under the lock, so that none runs after its Remove() returned
  // (its connection may be back in the pool, serving another call, by then).
  std::lock_guard l(mu_);
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  // An interrupter must not call Add() or Cancel() on this object: mu_ is held here and is not
  // recursive.
  for (auto& [id, f] : interrupters_) f();
  interrupters_.clear();
}

CallCancel* CallCancel::Current() { return t_current; }

void CallCancel::Hold(const void* key, std::function<void()> release) {
  holds_.emplace_back(key, std::move(release));
}

bool CallCancel::Holds(const void* key) const {
  for (const auto& [k, f] : holds_)
    if (k == key) return true;
  return false;
}

CallCancel::Scope::Scope(CallCancel* c) : previous_(t_current) { t_current = c; }

CallCancel::Scope::~Scope() {
  if (CallCancel* c = t_current) {
    while (!c->holds_.empty()) {
      // Popped before it runs, so Holds() no longer finds the key, and a hold the release adds is
      // run too.
      auto release = std::move(c->holds_.back().second);
      c->holds_.pop_back();
      release();
    }
  }
  t_current = previous_;
}

CallCancel::Registration::Registration(std::function<void()> interrupt) : call_(t_current) {
  if (call_) id_ = call_->Add(std::move(interrupt));
}

CallCancel::Registration::~Registration() {
  if (call_) call_->Remove(id_);
}

std::string_view CallAddress::Current() { return t_address; }

CallAddress::Scope::Scope(std::string_view address) : previous_(t_address) { t_address = address; }
CallAddress::Scope::~Scope() { t_address = previous_; }

}  // namespace kdx::server
