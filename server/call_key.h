// The key of the call that a worker thread is serving: its number and name, installed by
// the dispatcher for the length of the call (CallKey::Scope). What a call begins that
// outlives it (a transaction, a job, an upload) records the number, and a later call that
// names it must come with the same number (docs/service.md, "Keys and grants"); outside a
// call (tests that call the service directly, the service's own sweeps) the number is 0,
// the default key's.
#ifndef KDX_SERVER_CALL_KEY_H_
#define KDX_SERVER_CALL_KEY_H_

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace kdx::server {

struct CallKey {
  uint16_t number = 0;
  std::string_view name;  // for the log; outlives the call (held by the dispatcher)
  // The data names the key reaches (letter case aside, as data names are found); null:
  // every one. Outlives the call.
  const std::set<std::string>* data = nullptr;

  bool Reaches(std::string_view data_name) const;

  // The key of the calling thread's call; number 0 outside a call.
  static const CallKey& Current();
  static uint16_t CurrentNumber() { return Current().number; }

  // Installs `key` as the calling thread's until destroyed (then the previous one).
  class Scope {
   public:
    explicit Scope(const CallKey& key);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const CallKey* previous_;
  };
};

}  // namespace kdx::server

#endif  // KDX_SERVER_CALL_KEY_H_
