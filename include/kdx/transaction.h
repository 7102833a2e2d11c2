// Transactions across calls.
//
// Outside a transaction every call is its own transaction. A host that needs several calls
// to commit or roll back together opens one on a data name:
//
//   kdx::Transaction tx = kdx::BeginTransaction("main");
//   tx.ExecSQL("update stock set qty = qty - 1 where id = 7");
//   tx.ExecSQL("insert into orders (item) values (7)");
//   tx.Commit();               // or Rollback(); the destructor rolls back if neither ran
//
// The service holds the transaction on one of its connections until Commit or Rollback.
// A call inside it sees its own writes; other sessions do not see them before Commit. One
// call at a time: a transaction is used by one thread at a time, and so is its session.
//
// Failures raise the exception types of the other operations. A transaction the service
// no longer holds (its idle limit or lifetime passed, its instance stopped or is gone, or
// the database rolled it back) raises kdx::TransactionLostException, whose text says why;
// nothing of it was committed, and Active() is false from then on. A service that does not
// offer transactions makes BeginTransaction raise kdx::Exception "The service does not
// offer transactions ...". On PostgreSQL a failed statement leaves the transaction aborted
// until Rollback (or a ROLLBACK TO a savepoint); the error text says so. A statement
// that waited longer than the service allows for a lock another connection holds, or on
// SQLite a write the transaction may no longer make because another connection wrote
// first, raises kdx::ServerException with SqlState() "55P03" or "40001" and a text that
// says to roll the transaction back and run it again.
//
// Behind a balancer, each call of a transaction carries the HTTP header "KDX-Instance"
// naming the service instance that holds it (docs/deployment.md); other calls carry none.
#ifndef KDX_TRANSACTION_H_
#define KDX_TRANSACTION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kdx/KDXServiceIF.h"
#include "kdx/client_dataset.h"
#include "kdx/exception.h"
#include "kdx/export.h"
#include "kdx/row_reader.h"

namespace kdx {

// The service no longer holds the transaction; the text says why. Nothing of it was
// committed.
class KDX_EXPORT TransactionLostException : public Exception {
 public:
  using Exception::Exception;
  ~TransactionLostException() override;
};

class KDX_EXPORT Transaction {
 public:
  // Move-only. A moved-from transaction is inactive.
  Transaction(Transaction&& other) noexcept;
  // Rolls back this transaction (when active) before taking `other`'s.
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back when still active; never throws (a failure to reach the service is left to
  // the service's idle limit).
  ~Transaction();

  // True until Commit, Rollback, or the transaction is found lost.
  bool Active() const;

  // Runs `sql` (one or several statements) inside the transaction.
  void ExecSQL(const std::string& sql);
  // The same; answers the rows the statements changed.
  int64_t ExecSQLRowCount(const std::string& sql);
  // As kdx::GetDataset, inside the transaction.
  bool GetDataset(const std::string& sql, ClientDataSet& dataset);
  // As kdx::ReadRows, inside the transaction.
  void ReadRows(const std::string& sql, const RowBatchHandler& on_batch,
                const RowReadOptions& options = {});
  // The same three with typed parameter values bound by the service (kdx::Params): `sql`
  // is then one statement.
  int64_t ExecSQLRowCount(const std::string& sql, const Params& params);
  bool GetDataset(const std::string& sql, const Params& params, ClientDataSet& dataset);
  void ReadRows(const std::string& sql, const Params& params, const RowBatchHandler& on_batch,
                const RowReadOptions& options = {});

  // Ends the transaction. A failed Commit rolls it back (the exception says why). Both
  // raise kdx::Exception "The transaction is not active" when it has ended already.
  void Commit();
  void Rollback();

 private:
  struct Rep;
  explicit Transaction(std::unique_ptr<Rep> rep);
  friend struct TransactionAccess;
  std::unique_ptr<Rep> rep_;
};

// Begins a transaction on `data_name` through the library-wide session.
KDX_EXPORT Transaction BeginTransaction(const std::string& data_name);

}  // namespace kdx

#endif  // KDX_TRANSACTION_H_
