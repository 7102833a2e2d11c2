#include "client/dataset_routines.h"

#include <functional>
#include <memory>

#include "contract/types.h"
#include "data/bin_adapter.h"
#include "data/client_dataset_impl.h"
#include "data/data_table.h"
#include "data/remote_data_adapter.h"
#include "kdx/exception.h"
#include "text/sql_literal.h"

namespace kdx::client {

namespace {

// Sets the data call's parameters; a parameter the list lacks fails with the others null.
void SetDataParams(data::TDARemoteRequest& call, const std::string& data_name,
                   const std::string& sql, int32_t max_rows,
                   const contract::kdxQueryFuncs* query_funcs) {
  try {
    call.ParamByName("vDataName").SetAsString(data_name);
    call.ParamByName("vSQL").SetAsString(sql);
    call.ParamByName("vMaxRows").SetAsInteger(max_rows);
    if (query_funcs) call.ParamByName("vQueryFuncs").SetAsComplexObject(query_funcs);
  } catch (...) {
    call.ClearParams();
    throw;
  }
}

}  // namespace

bool FetchAndCopyWith(data::TDACDSDataTable& table, data::TDARemoteDataAdapter& adapter,
                      const std::function<void(data::TDARemoteRequest&)>& set_params,
                      ClientDataSet& dataset) {
  dataset.Close();
  dataset.FieldDefs().clear();

  table.Close();
  table.Fields().Clear();

  set_params(adapter.GetDataCall);
  table.Open();

  // The result's columns, without the table's hidden "RecID" at position 0.
  const ClientDataSet& source = table.Dataset();
  dataset.FieldDefs() = table.ResultFieldDefs();
  dataset.CreateDataSet();

  const bool any_row = !table.Eof();
  // Every row, by position. The columns have the same types on both sides, so the values
  // are taken over as they are: the host's dataset shares the table's column buffers
  // (copy-on-write) instead of copying them cell by cell.
  ClientDataSetAccess::Storage(dataset).ShareColumnsFrom(ClientDataSetAccess::Storage(source), 1);
  while (!table.Eof()) table.Next();
  dataset.First();
  return any_row;
}

namespace {

// Steps 3 to 11 of the fetch-and-copy on one path.
bool FetchAndCopy(data::TDACDSDataTable& table, data::TDARemoteDataAdapter& adapter,
                  const std::string& data_name, const std::string& sql, int32_t max_rows,
                  const contract::kdxQueryFuncs* query_funcs, ClientDataSet& dataset) {
  // Copied before the dataset is touched: the caller may pass strings that the dataset owns.
  const std::string name = data_name;
  const std::string statement = sql;
  return FetchAndCopyWith(
      table, adapter,
      [&](data::TDARemoteRequest& call) {
        SetDataParams(call, name, statement, max_rows, query_funcs);
      },
      dataset);
}

}  // namespace

bool FetchDataset(TClientDataModule& module, const std::string& data_name, const std::string& sql,
                  int32_t max_rows, ClientDataSet& dataset) {
  return FetchAndCopy(*module.DTGetDataset, *module.DARemoteDataAdapter, data_name, sql, max_rows,
                      nullptr, dataset);
}

bool GetDataset(TClientDataModule& module, const std::string& data_name, const std::string& sql,
                ClientDataSet& dataset) {
  return FetchDataset(module, data_name, sql, -1, dataset);
}

bool GetLimitedDataset(TClientDataModule& module, const std::string& data_name,
                       const std::string& sql, ClientDataSet& dataset, int32_t max_rows) {
  return FetchDataset(module, data_name, sql, max_rows, dataset);
}

bool GetDatasetEx(TClientDataModule& module, const std::string& data_name, const std::string& sql,
                  const std::string& authority_name, int32_t authority_id, int32_t db_type,
                  const std::vector<std::string>& definitions, ClientDataSet& dataset) {
  // Owned by this call and released on every way out.
  auto query_funcs = std::make_unique<contract::kdxQueryFuncs>();
  query_funcs->AuthorityName = authority_name;
  query_funcs->AuthorityID = authority_id;
  query_funcs->IntDBType = db_type;
  query_funcs->SetDefinitions(contract::TDAStringArray::From(definitions));
  return FetchAndCopy(*module.DTGetDatasetEx, *module.DARemoteDataAdapterEx, data_name, sql, -1,
                      query_funcs.get(), dataset);
}

void CheckRowReadOptions(const RowBatchHandler& on_batch, const RowReadOptions& options) {
  if (options.batch_rows < 1)
    throw Exception("Invalid row read options: batch_rows is " +
                    std::to_string(options.batch_rows) + ", at least 1 is needed");
  if (options.batch_bytes < 1)
    throw Exception("Invalid row read options: batch_bytes is " +
                    std::to_string(options.batch_bytes) + ", at least 1 is needed");
  if (!on_batch) throw Exception("Invalid row read options: no batch handler");
}

int64_t ReadRows(TClientDataModule& module, const std::string& data_name, const std::string& sql,
                 const RowBatchHandler& on_batch, const RowReadOptions& options) {
  CheckRowReadOptions(on_batch, options);
  data::TDARemoteDataAdapter& adapter = *module.DARemoteDataAdapter;
  SetDataParams(adapter.GetDataCall, data_name, sql, options.max_rows, nullptr);
  data::TDARemoteDataAdapter::BatchLimits limits;
  limits.rows = options.batch_rows;
  limits.bytes = static_cast<uint64_t>(options.batch_bytes);
  return adapter.FillBatches(*module.DTGetDataset, limits, on_batch);
}

std::string TextBlobStatement(const std::string& table_name, const std::string& ref_field,
                              const std::string& ref_value, const std::string& content_field) {
  text::CheckSQLName(content_field, "content field name");
  text::CheckSQLName(table_name, "table name");
  text::CheckSQLName(ref_field, "reference field name");
  // An empty reference value names the row whose reference field is NULL ("= NULL" would
  // match no row at all).
  return "Select " + content_field + " from " + table_name + " where " + ref_field +
         (ref_value.empty() ? " IS NULL" : " = " + text::SQLValueLiteral(ref_value));
}

std::string ReadTextBlob(TClientDataModule& module, const std::string& data_name,
                         const std::string& table_name, const std::string& ref_field,
                         const std::string& ref_value, const std::string& content_field) {
  const std::string sql = TextBlobStatement(table_name, ref_field, ref_value, content_field);

  data::TDACDSDataTable& table = *module.DTGetDataset;
  table.Close();
  table.Fields().Clear();
  SetDataParams(module.DARemoteDataAdapter->GetDataCall, data_name, sql, 1, nullptr);
  table.Open();

  if (table.Eof()) return std::string();
  return table.Fields().FieldByName(content_field).AsString();
}

}  // namespace kdx::client
