// The service contract, written once: the 28 operations of IKDXDataservice in interface
// order, each with its result type and its parameters (direction, type, name with its
// exact letter case). KDX_DATASERVICE_OPERATIONS drives the interface declaration, the
// proxy, the service's dispatcher and kdx-wire; kOperations is the same table at run time.
#ifndef KDX_CONTRACT_OPERATIONS_H_
#define KDX_CONTRACT_OPERATIONS_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kdx::contract {

inline constexpr const char* kLibraryName = "KDXDataServerLib";
inline constexpr const char* kServiceName = "KDXDataservice";
inline constexpr const char* kInterfaceId = "{C8DC0F51-ECB0-4A08-ABAE-63CAF9253DE4}";
inline constexpr const char* kBaseInterfaceId = "{C532E842-0AA9-4253-A9BF-AFCF22885B97}";

// The contract's types; None is the "result" of a procedure.
enum class CT : uint8_t {
  None,
  String,
  WideString,
  Integer,
  Boolean,
  Variant,
  Binary,
  TDAStringArray,
  kdxQueryFuncs,
  BlobPointerArray,
  VariantArray,  // typed parameter values (KDXParams): a count, then that many Variants
};
enum class Dir : uint8_t { In, Out };

const char* TypeName(CT type);

// OP(number, name, result type, (direction, type, name)...)
#define KDX_DATASERVICE_OPERATIONS(OP)                                                        \
  OP(1, CheckConnection, Integer)                                                             \
  OP(2, GetStoredProcText, String, (In, String, vDataname), (In, String, vStoredprocName))    \
  OP(3, GetDataAndSchema, Binary, (In, String, vDataname), (In, String, vSQL),                \
     (In, Integer, vMaxRows))                                                                 \
  OP(4, GetMSCatalogName, WideString, (In, String, vDataName))                                \
  OP(5, GetDataAndSchemaEx, Binary, (In, String, vDataname), (In, String, vSQL),              \
     (In, Integer, vMaxRows), (In, kdxQueryFuncs, vQueryFuncs))                               \
  OP(6, PumpData, Integer, (In, String, vSourceDataName), (In, String, vDestDataName),        \
     (In, String, vSourceDatasetSQL), (In, String, vDestTableName),                           \
     (In, TDAStringArray, vSourceFields), (In, TDAStringArray, vDestFields),                  \
     (In, Integer, vLimitRecords))                                                            \
  OP(7, GetAvailableDatabases, TDAStringArray)                                                \
  OP(8, GetTableNames, TDAStringArray, (In, String, vDataname))                               \
  OP(9, GetProcedureNames, TDAStringArray, (In, String, vDataname))                           \
  OP(10, GetViewNames, TDAStringArray, (In, String, vDataname))                               \
  OP(11, ExecuteSQL, Integer, (In, String, vDataname), (In, String, vSQL))                    \
  OP(12, ExecuteSQLEx, Integer, (In, String, vDataname), (In, String, vSQL),                  \
     (In, kdxQueryFuncs, vQueryFuncs), (In, String, vInsertStr))                              \
  OP(13, SaveBlobField, Integer, (In, String, vDataName), (In, String, vTableName),           \
     (In, String, vFieldName1), (In, String, vFieldName2), (In, String, vContent1),           \
     (In, Binary, vContent2))                                                                 \
  OP(14, SaveLargeBlobFieldStart, BlobPointerArray, (In, String, vDataName),                  \
     (In, String, vTableName), (In, String, vFieldName1), (In, String, vFieldName2),          \
     (In, String, vContent1), (In, String, vContent2Chunk), (In, Integer, vDataLength))       \
  OP(15, SaveLargeBlobFieldAddChunk, Integer, (In, String, vDataName),                        \
     (In, String, vTableName), (In, String, vFieldName2), (In, String, vContentChunk),        \
     (In, Integer, vOffset), (In, BlobPointerArray, vBlobPointer), (In, Integer, vDataLength)) \
  OP(16, SaveTextField, Integer, (In, String, vDataName), (In, String, vTableName),           \
     (In, String, vFieldName1), (In, String, vFieldName2), (In, String, vContent1),           \
     (In, String, vContent2))                                                                 \
  OP(17, ReadLargeTextField, Binary, (In, String, vDataName), (In, String, vTableName),       \
     (In, String, vContentFieldName), (In, String, vReferenceFieldName),                      \
     (In, Variant, vReferenceValue), (In, Integer, vStartPos), (In, Integer, vLength))        \
  OP(18, GetBlobLength, Integer, (In, String, vDataName), (In, String, vTableName),           \
     (In, String, vContentFieldName), (In, String, vReferenceFieldName),                      \
     (In, Variant, vReferenceValue))                                                          \
  OP(19, TableExists, Boolean, (In, String, vDataname), (In, String, vTablename))             \
  OP(20, TestSQL, Boolean, (In, String, vDataname), (In, String, vSQL))                       \
  OP(21, GetIntegerFromSQL, Integer, (In, String, vDataname), (In, String, vSQL))             \
  OP(22, GetValueFromSQL, Variant, (In, String, vDataname), (In, String, vSQL))               \
  OP(23, ExternalDataInit, Integer, (In, String, vDataname), (In, String, vAlias),            \
     (In, String, vLogin), (In, String, vPassword), (In, String, vDataRequest))               \
  OP(24, ExternalDataStatus, Integer, (In, Integer, vID), (Out, WideString, ErrorMsg))        \
  OP(25, ExternalDataCancel, None, (In, Integer, vID))                                        \
  OP(26, BespokeDataInit, Integer, (In, String, vClassName), (In, String, vAlias),            \
     (In, String, vDataName), (In, String, vConnectionString), (In, String, vDataRequest))    \
  OP(27, BespokeDataStatus, Integer, (In, Integer, vID), (Out, WideString, vErrMsg))          \
  OP(28, BespokeDataCancel, None, (In, Integer, vID))

// Mapping a macro over a parameter list of up to 8 entries, comma-separated.
#define KDX_NARGS(...) KDX_NARGS_(__VA_ARGS__ __VA_OPT__(, ) 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define KDX_NARGS_(_1, _2, _3, _4, _5, _6, _7, _8, N, ...) N
#define KDX_CAT(a, b) KDX_CAT_(a, b)
#define KDX_CAT_(a, b) a##b
#define KDX_MAP(M, ...) KDX_CAT(KDX_MAP_, KDX_NARGS(__VA_ARGS__))(M __VA_OPT__(, ) __VA_ARGS__)
#define KDX_MAP_0(M)
#define KDX_MAP_1(M, a) M a
#define KDX_MAP_2(M, a, b) M a, M b
#define KDX_MAP_3(M, a, b, c) M a, M b, M c
#define KDX_MAP_4(M, a, b, c, d) M a, M b, M c, M d
#define KDX_MAP_5(M, a, b, c, d, e) M a, M b, M c, M d, M e
#define KDX_MAP_6(M, a, b, c, d, e, f) M a, M b, M c, M d, M e, M f
#define KDX_MAP_7(M, a, b, c, d, e, f, g) M a, M b, M c, M d, M e, M f, M g
#define KDX_MAP_8(M, a, b, c, d, e, f, g, h) M a, M b, M c, M d, M e, M f, M g, M h

struct ParamInfo {
  Dir direction;
  CT type;
  std::string_view name;
};

struct OperationInfo {
  int number;  // 1-based position in the interface
  std::string_view name;
  CT result;   // CT::None for a procedure
  std::span<const ParamInfo> params;

  bool IsProcedure() const { return result == CT::None; }
};

// An interface's table from its operation list: per operation an array of its parameters
// (detail::<prefix><name>), then the OperationInfo entries in the list's order. Used once
// per interface with KDX_TABLE_PREFIX set to the interface's own prefix.
#define KDX_CAT_(a, b) a##b
#define KDX_CAT(a, b) KDX_CAT_(a, b)
#define KDX_PARAM_SPEC(d, t, n) ParamInfo{Dir::d, CT::t, #n}
#define KDX_OP_PARAMS(no, name, r, ...)                                                      \
  inline constexpr std::array<ParamInfo, KDX_NARGS(__VA_ARGS__)> KDX_CAT(KDX_TABLE_PREFIX, \
                                                                         name){             \
      {KDX_MAP(KDX_PARAM_SPEC, __VA_ARGS__)}};
#define KDX_OP_ENTRY(no, name, r, ...) \
  OperationInfo{no, #name, CT::r, detail::KDX_CAT(KDX_TABLE_PREFIX, name)},

#define KDX_TABLE_PREFIX kParams_
namespace detail {
KDX_DATASERVICE_OPERATIONS(KDX_OP_PARAMS)
}  // namespace detail
inline constexpr OperationInfo kOperations[] = {KDX_DATASERVICE_OPERATIONS(KDX_OP_ENTRY)};
#undef KDX_TABLE_PREFIX
inline constexpr size_t kOperationCount = std::size(kOperations);
static_assert(kOperationCount == 28);

// The operation of that exact name (method names are case-sensitive on the wire), or null.
const OperationInfo* FindOperation(std::string_view name);

// The second interface, KDXTransactions: a transaction held open across calls, on the same
// message layout as the 28 operations (its own interface name in the message; the 28 and
// their bytes are untouched). BeginTransaction answers the transaction's id,
// "<instance>:<32 hex digits>"; every other operation names the transaction by that id.
// TxExecuteSQL answers the rows changed as a Variant of type Int64 (the contract has no
// 64-bit integer type); TxGetDataAndSchema answers the dataset stream as GetDataAndSchema
// does, whole or in frames.
inline constexpr const char* kTransactionServiceName = "KDXTransactions";

#define KDX_TRANSACTION_OPERATIONS(OP)                                                        \
  OP(1, BeginTransaction, String, (In, String, vDataname))                                    \
  OP(2, TxExecuteSQL, Variant, (In, String, vTransactionID), (In, String, vSQL))              \
  OP(3, TxGetDataAndSchema, Binary, (In, String, vTransactionID), (In, String, vSQL),         \
     (In, Integer, vMaxRows))                                                                 \
  OP(4, CommitTransaction, None, (In, String, vTransactionID))                                \
  OP(5, RollbackTransaction, None, (In, String, vTransactionID))

#define KDX_TABLE_PREFIX kTxParams_
namespace detail {
KDX_TRANSACTION_OPERATIONS(KDX_OP_PARAMS)
}  // namespace detail
inline constexpr OperationInfo kTransactionOperations[] = {KDX_TRANSACTION_OPERATIONS(KDX_OP_ENTRY)};
#undef KDX_TABLE_PREFIX
inline constexpr size_t kTransactionOperationCount = std::size(kTransactionOperations);

// The transaction operation of that exact name, or null.
const OperationInfo* FindTransactionOperation(std::string_view name);

// The third interface, KDXParams: a statement, a row count and a fetch with typed parameter
// values that the service binds ($1, $2, ... in the text; on SQLite also ? and ?N), on a
// data name or inside a transaction of KDXTransactions. The values are never spliced into
// the text. ExecuteSQLParams answers the rows changed as ExecuteSQL does,
// TxExecuteSQLParams as TxExecuteSQL does; the fetches answer the dataset stream as
// GetDataAndSchema does, whole or in frames.
inline constexpr const char* kParamServiceName = "KDXParams";

#define KDX_PARAM_OPERATIONS(OP)                                                              \
  OP(1, ExecuteSQLParams, Integer, (In, String, vDataname), (In, String, vSQL),               \
     (In, VariantArray, vParams))                                                             \
  OP(2, GetDataAndSchemaParams, Binary, (In, String, vDataname), (In, String, vSQL),          \
     (In, Integer, vMaxRows), (In, VariantArray, vParams))                                    \
  OP(3, TxExecuteSQLParams, Variant, (In, String, vTransactionID), (In, String, vSQL),        \
     (In, VariantArray, vParams))                                                             \
  OP(4, TxGetDataAndSchemaParams, Binary, (In, String, vTransactionID), (In, String, vSQL),   \
     (In, Integer, vMaxRows), (In, VariantArray, vParams))

#define KDX_TABLE_PREFIX kPrParams_
namespace detail {
KDX_PARAM_OPERATIONS(KDX_OP_PARAMS)
}  // namespace detail
inline constexpr OperationInfo kParamOperations[] = {KDX_PARAM_OPERATIONS(KDX_OP_ENTRY)};
#undef KDX_TABLE_PREFIX
#undef KDX_OP_ENTRY
#undef KDX_OP_PARAMS
#undef KDX_PARAM_SPEC
inline constexpr size_t kParamOperationCount = std::size(kParamOperations);

// The KDXParams operation of that exact name, or null.
const OperationInfo* FindParamOperation(std::string_view name);

// The operation `name` of the interface a message names: the transaction operations for
// kTransactionServiceName, the parameter operations for kParamServiceName, the 28
// operations for any other interface name (the service checks the interface name itself).
const OperationInfo* FindInterfaceOperation(std::string_view interface_name,
                                            std::string_view name);

}  // namespace kdx::contract

#endif  // KDX_CONTRACT_OPERATIONS_H_
