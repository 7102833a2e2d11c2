// kdx::Transaction: a transaction the service holds across calls (the KDXTransactions
// interface), on a session's client module. Every call of it goes through the module's
// message and channel with the channel's route set to the transaction's instance, so the
// request carries the KDX-Instance header for a balancer; the route is cleared after the
// call, so the session's other calls carry none.
#include "kdx/transaction.h"

#include <string>
#include <utility>

#include "client/dataset_routines.h"
#include "client/param_routines.h"
#include "contract/KDXDataServerLib_Intf.h"
#include "data/bin_adapter.h"
#include "data/data_table.h"
#include "data/remote_data_adapter.h"
#include "exports/session_internal.h"
#include "transport/channel.h"

namespace kdx {

TransactionLostException::~TransactionLostException() = default;

struct Transaction::Rep {
  Session* session = nullptr;
  std::string id;
  std::string instance;  // the id's instance part when it is a valid name; else empty
  bool active = true;
};

// The library's access to a transaction's state (the C ABI's too).
struct TransactionAccess {
  using Rep = Transaction::Rep;
  static Transaction Make(std::unique_ptr<Transaction::Rep> rep) {
    return Transaction(std::move(rep));
  }
};

namespace {

constexpr const char* kLostClass = "EKDXTransactionLost";
constexpr const char* kNotActive = "The transaction is not active";

// The channel's route for the length of one call.
class RouteScope {
 public:
  RouteScope(transport::IROTransportChannel& channel, const std::string& instance)
      : channel_(channel) {
    channel_.set_route(instance);
  }
  ~RouteScope() { channel_.set_route({}); }
  RouteScope(const RouteScope&) = delete;
  RouteScope& operator=(const RouteScope&) = delete;

 private:
  transport::IROTransportChannel& channel_;
};

// Runs `f(module, proxy)` as one call of the transaction: lost answers become
// TransactionLostException and end it.
template <typename F>
auto Call(TransactionAccess::Rep& rep, F&& f) {
  if (!rep.active) throw Exception(kNotActive);
  client::TClientDataModule& module = exports::RequireModule(*rep.session);
  RouteScope route(*module.ROChannel, rep.instance);
  contract::TKDXTransactions_Proxy proxy(*module.ROMessage, *module.ROChannel);
  try {
    return f(module, proxy);
  } catch (const ServerException& e) {
    if (e.ClassName() != kLostClass) throw;
    rep.active = false;
    throw TransactionLostException(e.ServerMessage());
  }
}

// The transaction's fetch path, made for one call: the remote service names the
// transaction interface; the data call is TxGetDataAndSchema.
struct TxFetchPath {
  data::TRORemoteService remote;
  std::unique_ptr<data::TDARemoteDataAdapter> adapter;
  data::TDACDSDataTable table{"DTGetDatasetTx"};

  explicit TxFetchPath(client::TClientDataModule& module)
      : remote(contract::kTransactionServiceName, *module.ROMessage, *module.ROChannel),
        adapter(data::TDARemoteDataAdapter::Create(data::FetchPathKind::Transaction, &remote,
                                                   module.DABinAdapter.get())) {
    table.LogicalName = "DynamicDataset";
    table.RemoteDataAdapter = adapter.get();
  }
};

// Commits or rolls back (`end`); the transaction is ended whatever the answer (a failed
// commit rolls back).
void End(TransactionAccess::Rep& rep,
         void (contract::TKDXTransactions_Proxy::*end)(const std::string&)) {
  Call(rep, [&](client::TClientDataModule&, contract::TKDXTransactions_Proxy& proxy) {
    struct Ended {
      TransactionAccess::Rep& rep;
      ~Ended() { rep.active = false; }
    } ended{rep};
    (proxy.*end)(rep.id);
  });
}

void SetTxParams(data::TDARemoteRequest& call, const std::string& id, const std::string& sql,
                 int32_t max_rows) {
  try {
    call.ParamByName("vTransactionID").SetAsString(id);
    call.ParamByName("vSQL").SetAsString(sql);
    call.ParamByName("vMaxRows").SetAsInteger(max_rows);
  } catch (...) {
    call.ClearParams();
    throw;
  }
}

Transaction Begin(Session& session, const std::string& data_name) {
  client::TClientDataModule& module = exports::RequireModule(session);
  module.GetService();  // the ensure-service step, as for every operation
  contract::TKDXTransactions_Proxy proxy(*module.ROMessage, *module.ROChannel);
  std::string id;
  try {
    id = proxy.BeginTransaction(data_name);
  } catch (const ServerException& e) {
    // A service without the interface answers as for any interface or method it does not
    // know.
    if (client::IsUnknownOperation(e))
      throw Exception("The service does not offer transactions (it answered: " +
                      e.ServerMessage() + ")");
    throw;
  }
  auto rep = std::make_unique<TransactionAccess::Rep>();
  rep->session = &session;
  const size_t colon = id.rfind(':');
  if (colon != std::string::npos && transport::IsValidInstanceName(id.substr(0, colon)))
    rep->instance = id.substr(0, colon);
  rep->id = std::move(id);
  return TransactionAccess::Make(std::move(rep));
}

}  // namespace

Transaction::Transaction(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

Transaction::Transaction(Transaction&& other) noexcept = default;

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    Transaction old(std::move(*this));  // rolled back by its destructor
    rep_ = std::move(other.rep_);
  }
  return *this;
}

Transaction::~Transaction() {
  if (!Active()) return;
  try {
    Rollback();
  } catch (...) {
    // The service's idle limit rolls it back.
  }
}

bool Transaction::Active() const { return rep_ && rep_->active; }

void Transaction::ExecSQL(const std::string& sql) { ExecSQLRowCount(sql); }

int64_t Transaction::ExecSQLRowCount(const std::string& sql) {
  if (!rep_) throw Exception(kNotActive);
  return Call(*rep_, [&](client::TClientDataModule&, contract::TKDXTransactions_Proxy& proxy) {
    return proxy.TxExecuteSQL(rep_->id, sql).ToInt64();
  });
}

bool Transaction::GetDataset(const std::string& sql, ClientDataSet& dataset) {
  if (!rep_) throw Exception(kNotActive);
  const std::string statement = sql;  // before the dataset is touched: it may own `sql`
  return Call(*rep_, [&](client::TClientDataModule& module, contract::TKDXTransactions_Proxy&) {
    TxFetchPath path(module);
    return client::FetchAndCopyWith(
        path.table, *path.adapter,
        [&](data::TDARemoteRequest& call) { SetTxParams(call, rep_->id, statement, -1); }, dataset);
  });
}

void Transaction::ReadRows(const std::string& sql, const RowBatchHandler& on_batch,
                           const RowReadOptions& options) {
  if (!rep_) throw Exception(kNotActive);
  client::CheckRowReadOptions(on_batch, options);
  Call(*rep_, [&](client::TClientDataModule& module, contract::TKDXTransactions_Proxy&) {
    TxFetchPath path(module);
    SetTxParams(path.adapter->GetDataCall, rep_->id, sql, options.max_rows);
    data::TDARemoteDataAdapter::BatchLimits limits;
    limits.rows = options.batch_rows;
    limits.bytes = static_cast<uint64_t>(options.batch_bytes);
    return path.adapter->FillBatches(path.table, limits, on_batch);
  });
}

int64_t Transaction::ExecSQLRowCount(const std::string& sql, const Params& params) {
  if (!rep_) throw Exception(kNotActive);
  return Call(*rep_, [&](client::TClientDataModule& module, contract::TKDXTransactions_Proxy&) {
    return client::ExecWithParams(module, {rep_->id, true}, sql, params);
  });
}

bool Transaction::GetDataset(const std::string& sql, const Params& params,
                             ClientDataSet& dataset) {
  if (!rep_) throw Exception(kNotActive);
  return Call(*rep_, [&](client::TClientDataModule& module, contract::TKDXTransactions_Proxy&) {
    return client::FetchWithParams(module, {rep_->id, true}, sql, params, dataset);
  });
}

void Transaction::ReadRows(const std::string& sql, const Params& params,
                           const RowBatchHandler& on_batch, const RowReadOptions& options) {
  if (!rep_) throw Exception(kNotActive);
  Call(*rep_, [&](client::TClientDataModule& module, contract::TKDXTransactions_Proxy&) {
    return client::ReadRowsWithParams(module, {rep_->id, true}, sql, params, on_batch, options);
  });
}

void Transaction::Commit() {
  if (!rep_) throw Exception(kNotActive);
  End(*rep_, &contract::TKDXTransactions_Proxy::CommitTransaction);
}

void Transaction::Rollback() {
  if (!rep_) throw Exception(kNotActive);
  End(*rep_, &contract::TKDXTransactions_Proxy::RollbackTransaction);
}

Transaction Session::BeginTransaction(const std::string& data_name) {
  return Begin(*this, data_name);
}

Transaction BeginTransaction(const std::string& data_name) {
  return Begin(exports::LibrarySession(), data_name);
}

}  // namespace kdx
