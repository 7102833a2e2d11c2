// The C ABI of transactions across calls (kdx/kdx.h, last section) over kdx::Transaction.
// Runs inside the guard of c_abi.cc, with TransactionLostException given its own code.
#include <functional>
#include <new>
#include <optional>
#include <string>

#include "kdx/kdx.h"
#include "kdx/transaction.h"

struct kdx_transaction {
  kdx::Transaction tx;
};

namespace kdx::exports {
int CGuard(const std::function<void()>& work) noexcept;
void CFail(int code, const char* message) noexcept;
[[noreturn]] void CNullArgument(const char* name);
kdx::ClientDataSet* CDataset(kdx_dataset* dataset);
}  // namespace kdx::exports

namespace {

using kdx::exports::CNullArgument;

template <typename F>
int TxGuard(F&& work) noexcept {
  std::optional<std::string> lost;
  const int code = kdx::exports::CGuard([&] {
    try {
      work();
    } catch (const kdx::TransactionLostException& e) {
      lost = e.what();
    }
  });
  if (!lost) return code;
  kdx::exports::CFail(KDX_ERROR_TRANSACTION_LOST, lost->c_str());
  return KDX_ERROR_TRANSACTION_LOST;
}

kdx::Transaction& Tx(kdx_transaction* t) {
  if (!t) CNullArgument("transaction");
  return t->tx;
}

std::string Text(const char* text, const char* name) {
  if (!text) CNullArgument(name);
  return text;
}

}  // namespace

extern "C" {

int kdx_begin_transaction(const char* data_name, kdx_transaction** transaction) {
  if (transaction) *transaction = nullptr;
  return TxGuard([&] {
    if (!transaction) CNullArgument("transaction");
    *transaction = new kdx_transaction{kdx::BeginTransaction(Text(data_name, "data_name"))};
  });
}

int kdx_tx_exec_sql(kdx_transaction* transaction, const char* sql) {
  return TxGuard([&] { Tx(transaction).ExecSQL(Text(sql, "sql")); });
}

int kdx_tx_exec_sql_row_count(kdx_transaction* transaction, const char* sql, int64_t* rows) {
  return TxGuard([&] {
    const int64_t n = Tx(transaction).ExecSQLRowCount(Text(sql, "sql"));
    if (rows) *rows = n;
  });
}

int kdx_tx_get_dataset(kdx_transaction* transaction, const char* sql, kdx_dataset* dataset,
                       int* has_rows) {
  return TxGuard([&] {
    kdx::ClientDataSet* ds = kdx::exports::CDataset(dataset);
    if (!ds) CNullArgument("dataset");
    const bool any = Tx(transaction).GetDataset(Text(sql, "sql"), *ds);
    if (has_rows) *has_rows = any ? 1 : 0;
  });
}

int kdx_tx_commit(kdx_transaction* transaction) {
  return TxGuard([&] { Tx(transaction).Commit(); });
}

int kdx_tx_rollback(kdx_transaction* transaction) {
  return TxGuard([&] { Tx(transaction).Rollback(); });
}

int kdx_tx_active(const kdx_transaction* transaction) {
  return transaction && transaction->tx.Active() ? 1 : 0;
}

void kdx_tx_free(kdx_transaction* transaction) { delete transaction; }

}  // extern "C"
