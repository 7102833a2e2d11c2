// The contract's registries: complex types by name (looked up without regard to letter
// case), proxy classes by interface identifier, event writers by writer identifier and
// event invokers by sink name. Filled when the library loads and emptied when it unloads;
// lookups may run from any thread, registration happens only at load and unload.
#ifndef KDX_CONTRACT_REGISTRY_H_
#define KDX_CONTRACT_REGISTRY_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contract/types.h"

namespace kdx::transport {
class IROTransportChannel;
}

namespace kdx::contract {

class IKDXDataservice;
class TROBinMessage;

class TROEventWriter {
 public:
  virtual ~TROEventWriter();
};
class TROEventInvoker {
 public:
  virtual ~TROEventInvoker();
};

using ComplexTypeFactory = std::function<std::unique_ptr<TROComplexType>()>;
using ProxyFactory = std::function<std::shared_ptr<IKDXDataservice>(
    TROBinMessage&, transport::IROTransportChannel&)>;
using EventWriterFactory = std::function<std::unique_ptr<TROEventWriter>()>;
using EventInvokerFactory = std::function<std::unique_ptr<TROEventInvoker>()>;

void RegisterROClass(std::string_view type_name, ComplexTypeFactory factory);
void UnRegisterROClass(std::string_view type_name);
// The factory registered under that name (case-insensitive), or null.
const ComplexTypeFactory* FindROClass(std::string_view type_name);

void RegisterProxyClass(std::string_view interface_id, ProxyFactory factory);
void UnRegisterProxyClass(std::string_view interface_id);
const ProxyFactory* FindProxyClass(std::string_view interface_id);

void RegisterEventWriterClass(std::string_view writer_id, EventWriterFactory factory);
void UnRegisterEventWriterClass(std::string_view writer_id);
const EventWriterFactory* FindEventWriterClass(std::string_view writer_id);

void RegisterEventInvokerClass(std::string_view sink_name, EventInvokerFactory factory);
void UnRegisterEventInvokerClass(std::string_view sink_name);
const EventInvokerFactory* FindEventInvokerClass(std::string_view sink_name);

// Log of registry changes in the order they happened, e.g. "+type kdxQueryFuncs",
// "-proxy {C8DC...}"; for tests of load and unload order.
std::vector<std::string> RegistryJournal();

}  // namespace kdx::contract

#endif  // KDX_CONTRACT_REGISTRY_H_
