// The C ABI of transactions across calls (kdx/kdx.h, last section) over kdx::Transaction,
// with the error state of the other kdx_ functions; TransactionLostException has a code of
// its own, KDX_ERROR_TRANSACTION_LOST.
#include <string>

#include "exports/c_abi_internal.h"
#include "exports/session_internal.h"
#include "kdx/kdx.h"
#include "kdx/transaction.h"

// Wraps a kdx::Transaction in a heap handle for C callers and turns what its calls throw into
// return codes. Both begin functions meet in Begin, which allocates the handle; the statement,
// commit and rollback functions then check their pointers and call the wrapped object inside
// TxGuard, which clears and fills this thread's error state. The caller owns the handle from a
// successful begin until kdx_tx_free and must not use it afterwards.
struct kdx_transaction {
  kdx::Transaction tx;
};

namespace {

using kdx::cabi::ArgumentError;
using kdx::cabi::Required;

template <typename F>
int TxGuard(F&& work) noexcept {
  kdx::cabi::Error().Clear();
  try {
    work();
    return KDX_OK;
  } catch (const kdx::TransactionLostException&) {
    kdx::cabi::FailWithCurrentException();  // the text, as for any kdx::Exception
    kdx::cabi::ErrorState& e = kdx::cabi::Error();
    // Set after the recording call so that nothing recorded there overwrites it, and before the
    // string assignments so that it holds even if those throw.
    e.code = KDX_ERROR_TRANSACTION_LOST;
    // Assigning a string can allocate and throw; an exception leaving this noexcept function would
    // end the process.
    try {
      e.error_class = e.cause_class = "TransactionLostException";
    } catch (...) {
    }
    return KDX_ERROR_TRANSACTION_LOST;
  } catch (...) {
    return kdx::cabi::FailWithCurrentException();
  }
}

std::string Text(const char* text, const char* name) {
  // Constructing a std::string from a null pointer is undefined, so NULL becomes an argument error
  // first.
  if (!text) throw ArgumentError{std::string("Argument '") + name + "' is NULL"};
  return text;
}

int Begin(kdx::Session& session, const char* data_name, kdx_transaction** transaction) {
  return TxGuard([&] {
    // Checked before BeginTransaction runs, so no transaction is opened that could not be handed
    // back.
    Required(transaction, "transaction");
    *transaction = new kdx_transaction{session.BeginTransaction(Text(data_name, "data_name"))};
  });
}

}  // namespace

extern "C" {

int kdx_begin_transaction(const char* data_name, kdx_transaction** transaction) {
  if (transaction) *transaction = nullptr;
  return Begin(kdx::exports::LibrarySession(), data_name, transaction);
}

int kdx_session_begin_transaction(kdx_session* session, const char* data_name,
                                  kdx_transaction** transaction) {
  if (transaction) *transaction = nullptr;
  // Tested before `session->session` is formed; throwing inside TxGuard records the error like any
  // other.
  if (!session) return TxGuard([] { throw ArgumentError{"Argument 'session' is NULL"}; });
  return Begin(session->session, data_name, transaction);
}

int kdx_tx_exec_sql(kdx_transaction* transaction, const char* sql) {
  return TxGuard([&] { Required(transaction, "transaction").tx.ExecSQL(Text(sql, "sql")); });
}

int kdx_tx_exec_sql_row_count(kdx_transaction* transaction, const char* sql, int64_t* rows) {
  return TxGuard([&] {
    const int64_t n = Required(transaction, "transaction").tx.ExecSQLRowCount(Text(sql, "sql"));
    // Reached only on success: after a failure `*rows` keeps its old value. NULL means the count
    // is not wanted.
    if (rows) *rows = n;
  });
}

int kdx_tx_get_dataset(kdx_transaction* transaction, const char* sql, kdx_dataset* dataset,
                       int* has_rows) {
  return TxGuard([&] {
    kdx::Transaction& tx = Required(transaction, "transaction").tx;
    kdx::ClientDataSet& ds = Required(dataset, "dataset").Get();
    const bool any = tx.GetDataset(Text(sql, "sql"), ds);
    if (has_rows) *has_rows = any ? 1 : 0;
  });
}

int kdx_tx_exec_sql_row_count_params(kdx_transaction* transaction, const char* sql,
                                     const kdx_params* params, int64_t* rows) {
  return TxGuard([&] {
    kdx::Transaction& tx = Required(transaction, "transaction").tx;
    const int64_t n = tx.ExecSQLRowCount(Text(sql, "sql"), kdx::cabi::ParamsOf(params));
    if (rows) *rows = n;
  });
}

int kdx_tx_get_dataset_params(kdx_transaction* transaction, const char* sql,
                              const kdx_params* params, kdx_dataset* dataset, int* has_rows) {
  return TxGuard([&] {
    kdx::Transaction& tx = Required(transaction, "transaction").tx;
    // Resolved ahead of the dataset and the SQL text, so with several NULL arguments the error
    // names `params` before those.
    const kdx::Params& values = kdx::cabi::ParamsOf(params);
    kdx::ClientDataSet& ds = Required(dataset, "dataset").Get();
    const bool any = tx.GetDataset(Text(sql, "sql"), values, ds);
    if (has_rows) *has_rows = any ? 1 : 0;
  });
}

int kdx_tx_commit(kdx_transaction* transaction) {
  return TxGuard([&] { Required(transaction, "transaction").tx.Commit(); });
}

int kdx_tx_rollback(kdx_transaction* transaction) {
  return TxGuard([&] { Required(transaction, "transaction").tx.Rollback(); });
}

// Runs outside TxGuard, so asking leaves the last recorded error readable; a NULL handle answers
// 0.
int kdx_tx_active(const kdx_transaction* transaction) {
  return transaction && transaction->tx.Active() ? 1 : 0;
}

void kdx_tx_free(kdx_transaction* transaction) { delete transaction; }

}  // extern "C"
