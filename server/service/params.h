// The KDXParams operations: a statement, a row count and a fetch whose typed parameter
// values the service binds by place ($1, $2, ...; on SQLite also ? and ?N), on a data name
// or inside a transaction held by the TransactionService. The values are never spliced into
// the text; call_values.h says what each Variant type binds as.
#ifndef KDX_SERVER_SERVICE_PARAMS_H_
#define KDX_SERVER_SERVICE_PARAMS_H_

#include <memory>
#include <string>
#include <vector>

#include "contract/KDXDataServerLib_Intf.h"
#include "server/spill.h"

namespace kdx::server {

class KDXDataservice;
class TransactionService;

class ParamService final : public contract::IKDXParams {
 public:
  // At most `max_values` values a call (LimitError beyond).
  ParamService(KDXDataservice& service, TransactionService& transactions, int max_values);
  ~ParamService() override;

  using CT = contract::CT;
  template <CT T>
  using R = contract::Result<T>;
  using Values = std::vector<kdx::Variant>;

  R<CT::Integer> ExecuteSQLParams(const std::string& vDataname, const std::string& vSQL,
                                  const Values& vParams) override;
  R<CT::Binary> GetDataAndSchemaParams(const std::string& vDataname, const std::string& vSQL,
                                       int32_t vMaxRows, const Values& vParams) override;
  R<CT::Variant> TxExecuteSQLParams(const std::string& vTransactionID, const std::string& vSQL,
                                    const Values& vParams) override;
  R<CT::Binary> TxGetDataAndSchemaParams(const std::string& vTransactionID,
                                         const std::string& vSQL, int32_t vMaxRows,
                                         const Values& vParams) override;

  // Either fetch for a streamed answer: the rows into a spill. `target` is the data name,
  // or with `in_transaction` the transaction's id.
  std::unique_ptr<Spill> FetchToSpill(bool in_transaction, const std::string& target,
                                      const std::string& sql, int32_t max_rows,
                                      const Values& values, SpillAccount account);

 private:
  KDXDataservice& service_;
  TransactionService& transactions_;
  int max_values_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_SERVICE_PARAMS_H_
