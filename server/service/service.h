// The implementation of IKDXDataservice: every operation of the contract on the configured
// data names. Operations run on the calling (HTTP worker) thread; jobs run on the job
// workers. Failures are raised as ServiceError (class name and text for the exception
// answer). Thread-safe.
#ifndef KDX_SERVER_SERVICE_SERVICE_H_
#define KDX_SERVER_SERVICE_SERVICE_H_

#include <memory>

#include "contract/KDXDataServerLib_Intf.h"
#include "server/uploads/local_uploads.h"
#include "server/config.h"
#include "server/jobs/jobs.h"
#include "server/backends/pool.h"
#include "server/spill.h"
#include "server/state/state_db.h"
#include "server/service/params.h"
#include "server/service/transactions.h"

namespace kdx::server {

// What the operations run on, built by the process's assembler (AssembleService in
// server/server.h): the data sources, the state database (null without one), the upload
// store and the job table (LocalUploads and LocalJobs without a state database,
// SharedUploads and SharedJobs with one).
struct ServiceParts {
  std::unique_ptr<DataSources> sources;
  std::unique_ptr<StateDb> state;
  std::unique_ptr<UploadStore> uploads;
  std::unique_ptr<JobQueue> jobs;
};

class KDXDataservice final : public contract::IKDXDataservice {
 public:
  // The operations on `parts`, which it owns from then on.
  KDXDataservice(const ServerConfig& config, ServiceParts parts);
  ~KDXDataservice() override;

  // Writes pending uploads and stops the jobs (running ones are cancelled).
  void Stop();

  using CT = contract::CT;
  template <CT T>
  using R = contract::Result<T>;
  using StringArray = const contract::TDAStringArray*;
  using QueryFuncs = const contract::kdxQueryFuncs*;

  R<CT::Integer> CheckConnection() override;
  R<CT::String> GetStoredProcText(const std::string& vDataname,
                                  const std::string& vStoredprocName) override;
  R<CT::Binary> GetDataAndSchema(const std::string& vDataname, const std::string& vSQL,
                                 int32_t vMaxRows) override;
  R<CT::WideString> GetMSCatalogName(const std::string& vDataName) override;
  R<CT::Binary> GetDataAndSchemaEx(const std::string& vDataname, const std::string& vSQL,
                                   int32_t vMaxRows, QueryFuncs vQueryFuncs) override;
  R<CT::Integer> PumpData(const std::string& vSourceDataName, const std::string& vDestDataName,
                          const std::string& vSourceDatasetSQL, const std::string& vDestTableName,
                          StringArray vSourceFields, StringArray vDestFields,
                          int32_t vLimitRecords) override;
  R<CT::TDAStringArray> GetAvailableDatabases() override;
  R<CT::TDAStringArray> GetTableNames(const std::string& vDataname) override;
  R<CT::TDAStringArray> GetProcedureNames(const std::string& vDataname) override;
  R<CT::TDAStringArray> GetViewNames(const std::string& vDataname) override;
  R<CT::Integer> ExecuteSQL(const std::string& vDataname, const std::string& vSQL) override;
  R<CT::Integer> ExecuteSQLEx(const std::string& vDataname, const std::string& vSQL,
                              QueryFuncs vQueryFuncs, const std::string& vInsertStr) override;
  R<CT::Integer> SaveBlobField(const std::string& vDataName, const std::string& vTableName,
                               const std::string& vFieldName1, const std::string& vFieldName2,
                               const std::string& vContent1,
                               const wire::Binary& vContent2) override;
  R<CT::BlobPointerArray> SaveLargeBlobFieldStart(
      const std::string& vDataName, const std::string& vTableName, const std::string& vFieldName1,
      const std::string& vFieldName2, const std::string& vContent1,
      const std::string& vContent2Chunk, int32_t vDataLength) override;
  R<CT::Integer> SaveLargeBlobFieldAddChunk(const std::string& vDataName,
                                            const std::string& vTableName,
                                            const std::string& vFieldName2,
                                            const std::string& vContentChunk, int32_t vOffset,
                                            const contract::BlobPointerArray* vBlobPointer,
                                            int32_t vDataLength) override;
  R<CT::Integer> SaveTextField(const std::string& vDataName, const std::string& vTableName,
                               const std::string& vFieldName1, const std::string& vFieldName2,
                               const std::string& vContent1,
                               const std::string& vContent2) override;
  R<CT::Binary> ReadLargeTextField(const std::string& vDataName, const std::string& vTableName,
                                   const std::string& vContentFieldName,
                                   const std::string& vReferenceFieldName,
                                   const kdx::Variant& vReferenceValue, int32_t vStartPos,
                                   int32_t vLength) override;
  R<CT::Integer> GetBlobLength(const std::string& vDataName, const std::string& vTableName,
                               const std::string& vContentFieldName,
                               const std::string& vReferenceFieldName,
                               const kdx::Variant& vReferenceValue) override;
  R<CT::Boolean> TableExists(const std::string& vDataname, const std::string& vTablename) override;
  R<CT::Boolean> TestSQL(const std::string& vDataname, const std::string& vSQL) override;
  R<CT::Integer> GetIntegerFromSQL(const std::string& vDataname, const std::string& vSQL) override;
  R<CT::Variant> GetValueFromSQL(const std::string& vDataname, const std::string& vSQL) override;
  R<CT::Integer> ExternalDataInit(const std::string& vDataname, const std::string& vAlias,
                                  const std::string& vLogin, const std::string& vPassword,
                                  const std::string& vDataRequest) override;
  R<CT::Integer> ExternalDataStatus(int32_t vID, std::u16string& ErrorMsg) override;
  void ExternalDataCancel(int32_t vID) override;
  R<CT::Integer> BespokeDataInit(const std::string& vClassName, const std::string& vAlias,
                                 const std::string& vDataName,
                                 const std::string& vConnectionString,
                                 const std::string& vDataRequest) override;
  R<CT::Integer> BespokeDataStatus(int32_t vID, std::u16string& vErrMsg) override;
  void BespokeDataCancel(int32_t vID) override;

  // GetDataAndSchema (`extended` false) or GetDataAndSchemaEx for a streamed answer: the
  // same query and checks, with the dataset stream written into a spill (memory up to a
  // few MiB, then an unlinked file in the staging folder) instead of a string, its bytes
  // counted against `account`. The same failures as the operations, and kdx::Exception
  // when the spill cannot be written or its account's limits are reached.
  std::unique_ptr<Spill> FetchDatasetToSpill(const std::string& data_name, const std::string& sql,
                                             int32_t max_rows,
                                             const contract::kdxQueryFuncs* query_funcs,
                                             bool extended, SpillAccount account = {});

  // The fetch of GetDataAndSchema (no parameters) on a connection the caller holds, such
  // as a transaction's: the answer whole, or the rows into a spill.
  // Both fetch roads end here, the data name's own and the transaction's.
  R<CT::Binary> FetchOn(Connection& c, const std::string& sql, int32_t max_rows,
                        const StatementParams* params = nullptr);
  std::unique_ptr<Spill> FetchToSpillOn(Connection& c, const std::string& sql, int32_t max_rows,
                                        SpillAccount account, const StatementParams* params = nullptr);
  // The KDXTransactions operations (server/service/transactions.h).
  TransactionService& transactions() { return *transactions_; }
  // The KDXParams operations (server/service/params.h).
  ParamService& params() { return *params_; }

  // Where spills and stores of the answers' values are written.
  std::string StagingDir() const;

  DataSources& sources() { return sources_; }
  // The in-process upload table (without a state database only).
  LocalUploads& uploads() { return dynamic_cast<LocalUploads&>(*upload_store_); }
  // The state database; null without one.
  StateDb* state() { return state_.get(); }
  UploadStore& upload_store() { return *upload_store_; }
  JobQueue& job_queue() { return *jobs_; }

 private:
  R<CT::Binary> FetchDataset(const std::string& data_name, const std::string& sql,
                             int32_t max_rows, const StatementParams* params);
  struct Field;
  Field ResolveField(const std::string& data_name, const std::string& table,
                     const std::string& content_field, const std::string& ref_field);
  // SaveTextField and SaveBlobField: sets `content_field` to `content` (NULL when it is
  // null; bytes for a binary field, text otherwise) in the rows where ref_field = ref_value.
  R<CT::Integer> SaveField(const std::string& data_name, const std::string& table,
                           const std::string& ref_field, const std::string& content_field,
                           const std::string& ref_value, const std::string* content);
  // The status code of a job of that kind; `message` receives its message.
  R<CT::Integer> JobStatusAnswer(JobKind kind, int32_t id, std::u16string& message);

  ServerConfig config_;
  // Declared so that the stores go before state_, and everything before the sources.
  std::unique_ptr<DataSources> owned_sources_;
  DataSources& sources_;
  std::unique_ptr<StateDb> state_;
  std::unique_ptr<UploadStore> upload_store_;
  std::unique_ptr<JobQueue> jobs_;
  std::unique_ptr<TransactionService> transactions_;
  std::unique_ptr<ParamService> params_;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_SERVICE_SERVICE_H_
