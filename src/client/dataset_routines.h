// The fetch paths' routines of a client module: the fetch-and-copy behind GetDataset,
// GetLimitedDataset and GetDatasetEx, and ReadTextBlob's one-row SELECT. They use only the
// module's data tables and adapters, never the service link, and run on the calling
// thread until the answer is read and copied.
#ifndef KDX_CLIENT_DATASET_ROUTINES_H_
#define KDX_CLIENT_DATASET_ROUTINES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/fClientDataModule.h"
#include "data/remote_data_adapter.h"
#include "kdx/client_dataset.h"
#include "kdx/row_batch.h"

namespace kdx::client {

// Fetch-and-copy. On the path's data table (plain: DTGetDataset with GetDataAndSchema;
// extended: DTGetDatasetEx with GetDataAndSchemaEx): the caller's dataset is closed and its
// field definitions cleared; the table is closed and its fields cleared; the data call's
// "vDataName", "vSQL", "vMaxRows" (and "vQueryFuncs") are set; the table is opened. The
// caller's dataset then gets the result's columns (the table's "RecID" left out; name,
// type and size; not required), is created, receives every row in order and stands on its
// first record. Returns true when at least one row came back.
//
// Failures pass on unchanged: the transport's, the service's, and the fetch's own (see
// data::TDARemoteDataAdapter::Fill and data::TDABINAdapter::ReadDataset). When the fetch
// fails the caller's dataset is closed without field definitions and the table is closed.
bool FetchDataset(TClientDataModule& module, const std::string& data_name, const std::string& sql,
                  int32_t max_rows, ClientDataSet& dataset);
// GetDataset: FetchDataset with max_rows -1 (all rows).
bool GetDataset(TClientDataModule& module, const std::string& data_name, const std::string& sql,
                ClientDataSet& dataset);
// GetLimitedDataset: the limit is sent unchanged (0 and negative limits included).
bool GetLimitedDataset(TClientDataModule& module, const std::string& data_name,
                       const std::string& sql, ClientDataSet& dataset, int32_t max_rows);
// GetDatasetEx: the extended path, "vMaxRows" -1 and a kdxQueryFuncs record built for the
// call (AuthorityName, AuthorityID, IntDBType, and Definitions holding every string of
// `definitions` in order; an empty list gives an empty array), released on every way out.
bool GetDatasetEx(TClientDataModule& module, const std::string& data_name, const std::string& sql,
                  const std::string& authority_name, int32_t authority_id, int32_t db_type,
                  const std::vector<std::string>& definitions, ClientDataSet& dataset);

// The fetch-and-copy on any path's table and adapter, with `set_params` setting the data
// call's parameters (a transaction's fetch names its transaction, not a data name).
bool FetchAndCopyWith(data::TDACDSDataTable& table, data::TDARemoteDataAdapter& adapter,
                      const std::function<void(data::TDARemoteRequest&)>& set_params,
                      ClientDataSet& dataset);
// kdx::Exception "Invalid row read options: ..." for options ReadRows refuses.
void CheckRowReadOptions(const RowBatchHandler& on_batch, const RowReadOptions& options);

// ReadRows: the plain path's data call ("vMaxRows" from `options`) with its rows handed
// out in batches as the answer arrives (data::TDARemoteDataAdapter::FillBatches) on the
// plain path's data table, which is closed afterwards. Checks the options first.
int64_t ReadRows(TClientDataModule& module, const std::string& data_name, const std::string& sql,
                 const RowBatchHandler& on_batch, const RowReadOptions& options);

// The statement ReadTextBlob sends: "Select <content_field> from <table_name> where
// <ref_field> = <SQL value literal of ref_value>". The names go in as they are, but a name
// holding an apostrophe, a semicolon, "--", "/*" or a control character is refused with
// kdx::Exception (text::CheckSQLName) before anything is sent.
std::string TextBlobStatement(const std::string& table_name, const std::string& ref_field,
                              const std::string& ref_value, const std::string& content_field);

// ReadTextBlob: fetches TextBlobStatement(...) on the plain path with "vMaxRows" 1 and
// returns the content field of the first row as 8-bit text (found in the table's fields by
// name, letter case ignored); "" when no row matched or the value is null. A content field
// that the result lacks fails with "Field 'NAME' not found".
std::string ReadTextBlob(TClientDataModule& module, const std::string& data_name,
                         const std::string& table_name, const std::string& ref_field,
                         const std::string& ref_value, const std::string& content_field);

}  // namespace kdx::client

#endif  // KDX_CLIENT_DATASET_ROUTINES_H_
