/*
 * Keeps four maps from a name or identifier to a factory, plus a journal of changes, in one
 * process-wide object reached through R(). The public functions are thin wrappers that pick a map
 * and a journal word and hand over to Add, Remove or Find, which do the locking. Callers of the
 * Find functions get a pointer to the stored factory and invoke it themselves, outside the lock.
 */
#include "contract/registry.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/names.h"

namespace kdx::contract {
namespace {

using base::NameOrder;

struct Registries {
  // Guards all four maps and the journal together, so journal order matches the order in which the
  // maps changed.
  std::mutex mu;
  std::map<std::string, ComplexTypeFactory, NameOrder> types;
  std::map<std::string, ProxyFactory, NameOrder> proxies;
  std::map<std::string, EventWriterFactory, NameOrder> writers;
  std::map<std::string, EventInvokerFactory, NameOrder> invokers;
  std::vector<std::string> journal;
};

// Created by the first registration (the contract module's start-up), so it is destroyed
// after that module's shut-down has unregistered; destroyed at unload, so that a library
// loaded and unloaded again and again does not leak it.
Registries& R() {
  static Registries r;
  return r;
}

template <typename Map, typename F>
void Add(Map& m, const char* kind, std::string_view key, F f) {
  std::lock_guard lock(R().mu);
  // Registering an equivalent key again replaces the factory but keeps the spelling first stored;
  // the journal still gains a second "+" line, with the new spelling.
  m.insert_or_assign(std::string(key), std::move(f));
  R().journal.push_back(std::string("+") + kind + " " + std::string(key));
}

template <typename Map>
void Remove(Map& m, const char* kind, std::string_view key) {
  std::lock_guard lock(R().mu);
  auto it = m.find(key);
  if (it != m.end()) m.erase(it);
  // Logged even when the key was absent, so a repeated removal leaves another "-" line.
  R().journal.push_back(std::string("-") + kind + " " + std::string(key));
}

template <typename Map>
const typename Map::mapped_type* Find(Map& m, std::string_view key) {
  std::lock_guard lock(R().mu);
  auto it = m.find(key);
  // The pointer outlives the lock: std::map nodes do not move when other keys come or go, so it
  // stays valid until this key is removed.
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

TROEventWriter::~TROEventWriter() = default;
TROEventInvoker::~TROEventInvoker() = default;

void RegisterROClass(std::string_view n, ComplexTypeFactory f) { Add(R().types, "type", n, std::move(f)); }
void UnRegisterROClass(std::string_view n) { Remove(R().types, "type", n); }
const ComplexTypeFactory* FindROClass(std::string_view n) { return Find(R().types, n); }

void RegisterProxyClass(std::string_view id, ProxyFactory f) { Add(R().proxies, "proxy", id, std::move(f)); }
void UnRegisterProxyClass(std::string_view id) { Remove(R().proxies, "proxy", id); }
const ProxyFactory* FindProxyClass(std::string_view id) { return Find(R().proxies, id); }

void RegisterEventWriterClass(std::string_view id, EventWriterFactory f) {
  Add(R().writers, "writer", id, std::move(f));
}
void UnRegisterEventWriterClass(std::string_view id) { Remove(R().writers, "writer", id); }
const EventWriterFactory* FindEventWriterClass(std::string_view id) { return Find(R().writers, id); }

void RegisterEventInvokerClass(std::string_view n, EventInvokerFactory f) {
  Add(R().invokers, "invoker", n, std::move(f));
}
void UnRegisterEventInvokerClass(std::string_view n) { Remove(R().invokers, "invoker", n); }
const EventInvokerFactory* FindEventInvokerClass(std::string_view n) { return Find(R().invokers, n); }

std::vector<std::string> RegistryJournal() {
  std::lock_guard lock(R().mu);
  // The copy is made before the lock is released.
  return R().journal;
}

}  // namespace kdx::contract
