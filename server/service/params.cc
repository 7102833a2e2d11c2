/*
 * Runs statements and fetches with typed parameter values, either on a connection leased from a
 * data name or inside a transaction that the registry holds. Each method first turns its Variants
 * into StatementParams, then gets a connection by one of the two roads, and passes both on to
 * Execute or to the fetch functions of KDXDataservice. The object holds only references and the
 * value limit.
 */
#include "server/service/params.h"

#include "server/service/call_values.h"
#include "server/service/service.h"
#include "server/service/transactions.h"

namespace kdx::server {

ParamService::ParamService(KDXDataservice& service, TransactionService& transactions,
                           int max_values)
    : service_(service), transactions_(transactions), max_values_(max_values) {}

ParamService::~ParamService() = default;

ParamService::R<contract::CT::Integer> ParamService::ExecuteSQLParams(
    const std::string& vDataname, const std::string& vSQL, const Values& vParams) {
  // Converted before a connection is leased, so a call with too many values fails without taking
  // one from the pool.
  const StatementParams params = TypedParamsOf(vParams, max_values_);
  return ClampToInt32(service_.sources().Get(vDataname).Acquire()->Execute(vSQL, &params));
}

ParamService::R<contract::CT::Binary> ParamService::GetDataAndSchemaParams(
    const std::string& vDataname, const std::string& vSQL, int32_t vMaxRows,
    const Values& vParams) {
  const StatementParams params = TypedParamsOf(vParams, max_values_);
  // The lease is a named local so that the connection stays held until FetchOn has read the rows.
  auto c = service_.sources().Get(vDataname).Acquire();
  return service_.FetchOn(*c, vSQL, vMaxRows, &params);
}

ParamService::R<contract::CT::Variant> ParamService::TxExecuteSQLParams(
    const std::string& vTransactionID, const std::string& vSQL, const Values& vParams) {
  const StatementParams params = TypedParamsOf(vParams, max_values_);
  const int64_t n = transactions_.registry().Run(
      vTransactionID, [&](Connection& c) { return c.Execute(vSQL, &params); });
  // The count stays 64 bits wide in the Variant, unlike ExecuteSQLParams, which clamps it to 32.
  return kdx::Variant(n);
}

ParamService::R<contract::CT::Binary> ParamService::TxGetDataAndSchemaParams(
    const std::string& vTransactionID, const std::string& vSQL, int32_t vMaxRows,
    const Values& vParams) {
  const StatementParams params = TypedParamsOf(vParams, max_values_);
  return transactions_.registry().Run(vTransactionID, [&](Connection& c) {
    return service_.FetchOn(c, vSQL, vMaxRows, &params);
  });
}

std::unique_ptr<Spill> ParamService::FetchToSpill(bool in_transaction, const std::string& target,
                                                  const std::string& sql, int32_t max_rows,
                                                  const Values& values, SpillAccount account) {
  const StatementParams params = TypedParamsOf(values, max_values_);
  // `target` is read as a transaction id or as a data name depending on this flag. `account` is
  // moved in just one of the two branches.
  if (in_transaction)
    return transactions_.registry().Run(target, [&](Connection& c) {
      return service_.FetchToSpillOn(c, sql, max_rows, std::move(account), &params);
    });
  auto c = service_.sources().Get(target).Acquire();
  return service_.FetchToSpillOn(*c, sql, max_rows, std::move(account), &params);
}

}  // namespace kdx::server
