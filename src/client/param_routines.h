// Typed parameters (the KDXParams interface): a fetch-and-copy, a read in batches and a
// row count whose values the service binds to $1, $2, ... of the text. Each call runs on
// its own path (a remote service naming the interface, an adapter and a data table) over
// the module's message and channel, on a data name or inside a transaction.
#ifndef KDX_CLIENT_PARAM_ROUTINES_H_
#define KDX_CLIENT_PARAM_ROUTINES_H_

#include <cstdint>
#include <string>

#include "client/fClientDataModule.h"
#include "kdx/client_dataset.h"
#include "kdx/exception.h"
#include "kdx/row_batch.h"
#include "kdx/variant.h"

namespace kdx::client {

// What a call names: a data name, or (in_transaction) a transaction's id.
struct ParamTarget {
  const std::string& name;
  bool in_transaction = false;
};

// As FetchDataset with every row, the values bound by the service.
bool FetchWithParams(TClientDataModule& module, const ParamTarget& target, const std::string& sql,
                     const Params& params, ClientDataSet& dataset);
// As ReadRows, the values bound by the service.
int64_t ReadRowsWithParams(TClientDataModule& module, const ParamTarget& target,
                           const std::string& sql, const Params& params,
                           const RowBatchHandler& on_batch, const RowReadOptions& options);
// The rows the statement changed, the values bound by the service.
int64_t ExecWithParams(TClientDataModule& module, const ParamTarget& target,
                       const std::string& sql, const Params& params);

// Whether `e` is a service's answer to an interface or a method it does not know (the
// reference service answers EROInvalidMessage, other peers EROException).
bool IsUnknownOperation(const ServerException& e);

}  // namespace kdx::client

#endif  // KDX_CLIENT_PARAM_ROUTINES_H_
