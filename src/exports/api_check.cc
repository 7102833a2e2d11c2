// Compile-time check that kdx::Session's members and the free functions of
// kdx/KDXServiceIF.h stay in step: for every operation listed below, the member has exactly
// the free function's type. An operation declared on one side only, or with a parameter
// that differs, stops the build here. The list itself is checked to hold 32 operations. A
// name with overloads (O in the list) is checked signature by signature below.
#include <cstddef>
#include <type_traits>

#include "kdx/KDXServiceIF.h"

namespace kdx {
namespace {

// clang-format off
#define KDX_SERVICEIF_OPERATION_NAMES(X, O)                                                 \
  X(Connect) X(Disconnect)                                                                  \
  O(GetDataset) X(GetLimitedDataset) X(GetDatasetEx)                                        \
  X(ExecSQL) X(ExecSQLEx) X(TestSQL) X(TableExists) X(GetIntegerFromSQL) X(GetValueFromSQL) \
  X(MakeTable) X(PrepareTable)                                                              \
  X(GetDBNames) X(GetTableNames) X(GetProcedureNames) X(GetViewNames) X(GetMSCatalogName)   \
  X(GetStoredProcText)                                                                      \
  X(ReadTextBlob) X(ReadTextBlobToFile) X(ReadBinaryBlobToFile) X(WriteTextBlob)            \
  X(WriteTextBlobFromFile) X(WriteBinaryBlobFromFile)                                       \
  X(PumpData)                                                                               \
  X(ExternalDataInit) X(ExternalDataStatus) X(ExternalDataCancel)                           \
  X(BespokeDataInit) X(BespokeDataStatus) X(BespokeDataCancel)
// clang-format on

// The function type of a non-const, non-static member function pointer.
template <typename T>
struct FreeFunctionOf;
template <typename R, typename... A>
struct FreeFunctionOf<R (Session::*)(A...)> {
  using type = R(A...);
};

#define KDX_CHECK_OPERATION(name)                                                          \
  static_assert(                                                                           \
      std::is_same_v<FreeFunctionOf<decltype(&Session::name)>::type, decltype(kdx::name)>, \
      "kdx::Session::" #name " and kdx::" #name " differ");
#define KDX_OVERLOADED(name)
KDX_SERVICEIF_OPERATION_NAMES(KDX_CHECK_OPERATION, KDX_OVERLOADED)
#undef KDX_OVERLOADED
#define KDX_CHECK_OPERATION_ADDED(name) KDX_CHECK_OPERATION(name)

#define KDX_COUNT_OPERATION(name) +1
static_assert(0 KDX_SERVICEIF_OPERATION_NAMES(KDX_COUNT_OPERATION, KDX_COUNT_OPERATION) == 32,
              "the list names the 32 operations");
#undef KDX_COUNT_OPERATION

// Operations added to the 32, held to the same rule.
KDX_CHECK_OPERATION_ADDED(Cancel)
#undef KDX_CHECK_OPERATION_ADDED
#undef KDX_CHECK_OPERATION

// An overloaded name: each signature must exist on both sides (a cast to a signature that
// one side lacks does not compile; sizeof keeps the casts unevaluated).
#define KDX_CHECK_SIGNATURE(name, R, ...)                                          \
  static_assert(sizeof(static_cast<R (Session::*)(__VA_ARGS__)>(&Session::name)) > 0 && \
                    sizeof(static_cast<R (*)(__VA_ARGS__)>(&kdx::name)) > 0,         \
                "kdx::Session::" #name " and kdx::" #name " differ");
KDX_CHECK_SIGNATURE(GetDataset, bool, const std::string&, const std::string&, ClientDataSet&)
KDX_CHECK_SIGNATURE(GetDataset, bool, const std::string&, const std::string&, const Params&,
                    ClientDataSet&)
KDX_CHECK_SIGNATURE(ExecSQLRowCount, int32_t, const std::string&, const std::string&)
KDX_CHECK_SIGNATURE(ExecSQLRowCount, int32_t, const std::string&, const std::string&,
                    const Params&)
#undef KDX_CHECK_SIGNATURE

#undef KDX_SERVICEIF_OPERATION_NAMES

}  // namespace
}  // namespace kdx
