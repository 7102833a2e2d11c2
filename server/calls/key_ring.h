// The keys the service holds, by number, each with its grants (docs/service.md, "Keys and
// grants"). A KeyRing is immutable once built: the dispatcher holds the current one and a
// reload (SIGHUP) builds a new one beside it, so a call keeps the key it opened with until
// it ends. Key texts are held only as derived EnvelopeKeys; no text reaches a log.
#ifndef KDX_SERVER_CALLS_KEY_RING_H_
#define KDX_SERVER_CALLS_KEY_RING_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/call_key.h"
#include "server/config.h"
#include "wire/envelope.h"

namespace kdx::server {

// One key as the service holds it.
struct HeldKey {
  CallKey id;         // number, name and data names; id points into this entry
  std::string name;
  std::shared_ptr<const wire::EnvelopeKeys> keys;
  bool all_data = true;
  std::set<std::string> data;
  bool may_jobs = true, may_blobs = true, may_transactions = true, may_pump = true;
  int max_calls = 0;  // 0: no limit
  // The key's calls in progress; shared by the key's entries of successive rings, so a
  // reload neither resets nor doubles the count.
  std::shared_ptr<std::atomic<int>> calls;
  // A text for the ring's comparison on reload (number, text and grants); never logged.
  std::string fingerprint;

  bool Reaches(std::string_view data_name) const { return id.Reaches(data_name); }
  // Whether the key has the "may" word `word` (kMayWords).
  bool May(std::string_view word) const {
    return (word == "jobs" && may_jobs) || (word == "blobs" && may_blobs) ||
           (word == "transactions" && may_transactions) || (word == "pump" && may_pump);
  }
};

class KeyRing {
 public:
  // The ring of `config`'s keys, key 0 being `default_keys` (with every grant unless a
  // [[keys]] entry of number 0 says otherwise). `previous` (may be null) lends its call
  // counters to the same numbers. The config was checked (LoadConfigFile, CheckKeys).
  static std::shared_ptr<const KeyRing> Build(const ServerConfig& config,
                                              std::shared_ptr<const wire::EnvelopeKeys> default_keys,
                                              const KeyRing* previous);

  // The key of `number`, or null when the service holds none.
  const HeldKey* Find(uint16_t number) const;
  // The numbers held, ascending.
  std::vector<uint16_t> Numbers() const;
  // Whether `number` names the same key (text and grants) in both rings.
  bool SameKey(const KeyRing& other, uint16_t number) const;

 private:
  std::map<uint16_t, std::unique_ptr<HeldKey>> keys_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_CALLS_KEY_RING_H_
