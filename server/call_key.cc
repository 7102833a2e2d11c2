/*
 * Tracks each thread's current call key by pointer and checks data names against a key's grants.
 */
#include "server/call_key.h"

#include "base/names.h"

namespace kdx::server {
namespace {

const CallKey kDefaultKey{};
thread_local const CallKey* g_current = nullptr;

}  // namespace

bool CallKey::Reaches(std::string_view data_name) const {
  // Null grants every name; an empty set grants none.
  if (!data) return true;
  for (const std::string& granted : *data)
    if (base::SameName(granted, data_name)) return true;
  return false;
}

const CallKey& CallKey::Current() { return g_current ? *g_current : kDefaultKey; }

// Keeps the address, so `key` must outlive the scope.
CallKey::Scope::Scope(const CallKey& key) : previous_(g_current) { g_current = &key; }

CallKey::Scope::~Scope() { g_current = previous_; }

}  // namespace kdx::server
