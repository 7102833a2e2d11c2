#include "server/calls/key_ring.h"

#include <utility>

namespace kdx::server {

std::shared_ptr<const KeyRing> KeyRing::Build(const ServerConfig& config,
                                              std::shared_ptr<const wire::EnvelopeKeys> default_keys,
                                              const KeyRing* previous) {
  auto ring = std::make_shared<KeyRing>();
  auto add = [&](uint16_t number, std::string name, std::shared_ptr<const wire::EnvelopeKeys> keys,
                 std::string text) -> HeldKey& {
    auto k = std::make_unique<HeldKey>();
    k->name = std::move(name);
    k->keys = std::move(keys);
    k->fingerprint = std::move(text);
    const HeldKey* before = previous ? previous->Find(number) : nullptr;
    k->calls = before ? before->calls : std::make_shared<std::atomic<int>>(0);
    HeldKey& held = *k;
    ring->keys_[number] = std::move(k);
    held.id.number = number;
    held.id.name = held.name;
    return held;
  };
  // Key 0 has every grant unless an entry of number 0 says otherwise.
  add(0, "default", default_keys, "");
  for (const KeyConfig& c : config.keys) {
    HeldKey& k = c.number == 0
                     ? *ring->keys_[0]
                     : add(c.number, c.name, std::make_shared<const wire::EnvelopeKeys>(c.key_text),
                           c.key_text);
    if (c.number == 0) {
      k.name = c.name;
      k.id.name = k.name;
    }
    k.all_data = c.all_data;
    k.data = std::set<std::string>(c.data.begin(), c.data.end());
    k.may_jobs = c.may_jobs;
    k.may_blobs = c.may_blobs;
    k.may_transactions = c.may_transactions;
    k.may_pump = c.may_pump;
    k.max_calls = c.max_calls;
  }
  for (auto& [number, k] : ring->keys_) {
    k->id.data = k->all_data ? nullptr : &k->data;
    k->fingerprint += "|" + k->name + "|" + (k->all_data ? "*" : "");
    for (const std::string& d : k->data) k->fingerprint += "," + d;
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, a false positive) on a
    // literal put before a temporary string.
    for (const bool may : {k->may_jobs, k->may_blobs, k->may_transactions, k->may_pump})
      k->fingerprint += may ? '1' : '0';
    k->fingerprint += '|';
    k->fingerprint += std::to_string(k->max_calls);
  }
  return ring;
}

const HeldKey* KeyRing::Find(uint16_t number) const {
  auto it = keys_.find(number);
  return it == keys_.end() ? nullptr : it->second.get();
}

std::vector<uint16_t> KeyRing::Numbers() const {
  std::vector<uint16_t> out;
  for (const auto& [number, k] : keys_) out.push_back(number);
  return out;
}

bool KeyRing::SameKey(const KeyRing& other, uint16_t number) const {
  const HeldKey* a = Find(number);
  const HeldKey* b = other.Find(number);
  return a && b && a->fingerprint == b->fingerprint;
}

}  // namespace kdx::server
