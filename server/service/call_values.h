// What the operations' bodies share in reading a call's values and shaping its answer:
// the named parameters of an Ex call, and a row count clamped to the contract's Integer.
#ifndef KDX_SERVER_SERVICE_CALL_VALUES_H_
#define KDX_SERVER_SERVICE_CALL_VALUES_H_

#include <cstdint>

#include "contract/types.h"
#include "server/backends/backend.h"

namespace kdx::server {

// A count as an Integer: values past its range answer its nearest end.
int32_t ClampToInt32(int64_t v);

// The parameters of an Ex call: each definition "NAME=VALUE" as NAME, then AuthorityName,
// AuthorityID and IntDBType. LimitError for more than `max_definitions` definitions (before
// any is read), ArgumentError for a malformed or repeated definition. Linear in the number
// of definitions.
NamedParams ParamsOf(const contract::kdxQueryFuncs* q, int max_definitions);

}  // namespace kdx::server

#endif  // KDX_SERVER_SERVICE_CALL_VALUES_H_
