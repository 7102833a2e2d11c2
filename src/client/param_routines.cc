/*
 * Runs SQL with bound parameter values as a dataset fetch, a batched read or a row count. The two
 * reads build a short-lived path of remote service, adapter and table, set the parameters of its
 * call and let the adapter do the transfer, while the row count goes straight through a proxy. All
 * three wrap their remote work in one handler that rewrites the answer of a service lacking the
 * interface.
 */
#include "client/param_routines.h"

#include <memory>

#include "client/dataset_routines.h"
#include "contract/KDXDataServerLib_Intf.h"
#include "data/data_table.h"
#include "data/remote_data_adapter.h"

namespace kdx::client {

// Class and text must both match. rfind with position 0 tests only the start, so "Unknown method
// X" counts while "Error: Unknown method X" does not.
bool IsUnknownOperation(const ServerException& e) {
  const std::string& text = e.ServerMessage();
  return (e.ClassName() == "EROInvalidMessage" || e.ClassName() == "EROException") &&
         (text.rfind("Unknown interface", 0) == 0 || text.rfind("Unknown method", 0) == 0);
}

namespace {

// Runs `f`, turning an old service's refusal of the interface into a plain answer.
template <typename F>
auto Offered(F&& f) {
  try {
    return f();
  } catch (const ServerException& e) {
    if (!IsUnknownOperation(e)) throw;
    // Callers see a plain Exception here, with the server's own text kept in brackets.
    throw Exception("The service does not offer typed parameters (it answered: " +
                    e.ServerMessage() + ")");
  }
}

// The path of one call: GetDataAndSchemaParams, or TxGetDataAndSchemaParams in a
// transaction, with the call's parameters set.
struct ParamFetchPath {
  // Declaration order matters: the adapter is given the address of `remote`, and the table points
  // at the adapter. Members are destroyed in reverse, so each goes before what it points to.
  data::TRORemoteService remote;
  std::unique_ptr<data::TDARemoteDataAdapter> adapter;
  data::TDACDSDataTable table{"DTGetDatasetParams"};
  // A member and not a local of Set, because Set passes its address to the call and returns before
  // the batched read starts.
  contract::VariantArray values;

  ParamFetchPath(TClientDataModule& module, const ParamTarget& target)
      : remote(contract::kParamServiceName, *module.ROMessage, *module.ROChannel),
        adapter(data::TDARemoteDataAdapter::Create(
            target.in_transaction ? data::FetchPathKind::TxParams : data::FetchPathKind::Params,
            &remote, module.DABinAdapter.get())) {
    table.LogicalName = "DynamicDataset";
    table.RemoteDataAdapter = adapter.get();
  }

  void Set(data::TDARemoteRequest& call, const ParamTarget& target, const std::string& sql,
           const Params& params, int32_t max_rows) {
    values.Items = params;
    try {
      call.ParamByName(target.in_transaction ? "vTransactionID" : "vDataname")
          .SetAsString(target.name);
      call.ParamByName("vSQL").SetAsString(sql);
      call.ParamByName("vMaxRows").SetAsInteger(max_rows);
      call.ParamByName("vParams").SetAsComplexObject(&values);
    } catch (...) {
      // Drops the parameters set so far, so a failure midway leaves no half-filled call.
      call.ClearParams();
      throw;
    }
  }
};

}  // namespace

bool FetchWithParams(TClientDataModule& module, const ParamTarget& target, const std::string& sql,
                     const Params& params, ClientDataSet& dataset) {
  // Copied before the dataset is touched: the caller may pass strings that the dataset owns.
  // The values are the caller's own copies already.
  const std::string name = target.name;
  const std::string statement = sql;
  // ParamTarget holds a reference, so it must name the local copy, which outlives the lambda's
  // run.
  const ParamTarget own{name, target.in_transaction};
  return Offered([&] {
    ParamFetchPath path(module, own);
    return FetchAndCopyWith(
        path.table, *path.adapter,
        [&](data::TDARemoteRequest& call) { path.Set(call, own, statement, params, -1); },
        dataset);
  });
}

int64_t ReadRowsWithParams(TClientDataModule& module, const ParamTarget& target,
                           const std::string& sql, const Params& params,
                           const RowBatchHandler& on_batch, const RowReadOptions& options) {
  // Comes before the path is built, so options it rejects cost no remote work.
  CheckRowReadOptions(on_batch, options);
  return Offered([&] {
    ParamFetchPath path(module, target);
    path.Set(path.adapter->GetDataCall, target, sql, params, options.max_rows);
    data::TDARemoteDataAdapter::BatchLimits limits;
    limits.rows = options.batch_rows;
    limits.bytes = static_cast<uint64_t>(options.batch_bytes);
    return path.adapter->FillBatches(path.table, limits, on_batch);
  });
}

int64_t ExecWithParams(TClientDataModule& module, const ParamTarget& target,
                       const std::string& sql, const Params& params) {
  module.GetService();  // the ensure-service step, as for every operation
  contract::TKDXParams_Proxy proxy(*module.ROMessage, *module.ROChannel);
  // The stated return type brings both branches to one 64-bit count; the transaction call's answer
  // has to go through ToInt64 first.
  return Offered([&]() -> int64_t {
    if (target.in_transaction) return proxy.TxExecuteSQLParams(target.name, sql, params).ToInt64();
    return proxy.ExecuteSQLParams(target.name, sql, params);
  });
}

}  // namespace kdx::client
