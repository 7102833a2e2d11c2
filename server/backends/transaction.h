// Transaction: one transaction on a Connection for the life of a scope. It is begun on
// construction and rolled back on destruction unless Commit() succeeded, so every way out
// of the scope (return, exception, job cancellation) ends it. Used on the thread that uses
// the connection, like the connection itself.
#ifndef KDX_SERVER_BACKENDS_TRANSACTION_H_
#define KDX_SERVER_BACKENDS_TRANSACTION_H_

#include "server/backends/backend.h"

namespace kdx::server {

class Transaction {
 public:
  // Begins the transaction (DatabaseError when the backend refuses).
  explicit Transaction(Connection& c) : c_(&c) { c.Begin(); }
  ~Transaction() {
    if (c_) c_->Rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Commits; when the commit fails the transaction is still rolled back by the destructor.
  void Commit() {
    c_->Commit();
    c_ = nullptr;
  }

 private:
  Connection* c_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_BACKENDS_TRANSACTION_H_
