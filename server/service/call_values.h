// What the operations' bodies share in reading a call's values and shaping its answer:
// the named parameters of an Ex call, the typed ones of a KDXParams call, and a row count
// clamped to the contract's Integer.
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
StatementParams ParamsOf(const contract::kdxQueryFuncs* q, int max_definitions);

// Typed parameter values bound by place, each as its backend's natural type: Null and
// Empty as NULL, Boolean, Int32/Int64, Double, DateTime, String and WideString (as UTF-8),
// Bytes, Currency and Decimal (exact decimals). LimitError for more than `max_values`
// values, ArgumentError for a Decimal that is not a decimal number.
StatementParams TypedParamsOf(const std::vector<kdx::Variant>& values, int max_values);

}  // namespace kdx::server

#endif  // KDX_SERVER_SERVICE_CALL_VALUES_H_
