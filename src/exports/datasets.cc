// The dataset exports GetDataset, GetLimitedDataset and GetDatasetEx, and ReadTextBlob: the
// not-connected check, then the client module's fetch-path routines
// (client/dataset_routines.h). The free functions act on the library-wide session.
#include <string>

#include "client/dataset_routines.h"
#include "client/param_routines.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"

namespace kdx {

// Forwards each fetch from a Session, or from a free function through the library-wide session, to
// the client routine that does the work. RequireModule is evaluated as an argument of that
// routine, so a session that fails the check never reaches it. The caller supplies the dataset and
// this layer passes it on by reference without clearing it first. Results and exceptions travel
// back unchanged, since nothing here catches or converts them.
bool Session::GetDataset(const std::string& data_name, const std::string& sql,
                         ClientDataSet& dataset) {
  return client::GetDataset(exports::RequireModule(*this), data_name, sql, dataset);
}

// The row limit goes through as given: zero and negative values are not filtered here, so their
// meaning is settled by the client routine.
bool Session::GetLimitedDataset(const std::string& data_name, const std::string& sql,
                                ClientDataSet& dataset, int32_t max_rows) {
  return client::GetLimitedDataset(exports::RequireModule(*this), data_name, sql, dataset,
                                   max_rows);
}

// `authority_id` and `db_type` are neighbouring int32_t arguments, so swapping them would still
// compile; keep their order the same here, in the free function and in the client routine.
bool Session::GetDatasetEx(const std::string& data_name, const std::string& sql,
                           const std::string& authority_name, int32_t authority_id, int32_t db_type,
                           const StringList& definitions, ClientDataSet& dataset) {
  return client::GetDatasetEx(exports::RequireModule(*this), data_name, sql, authority_name,
                              authority_id, db_type, definitions, dataset);
}

// Takes a different route from the overload without parameters: FetchWithParams receives the data
// name inside braces, as an initializer for its second argument, not as a plain string.
bool Session::GetDataset(const std::string& data_name, const std::string& sql, const Params& params,
                         ClientDataSet& dataset) {
  return client::FetchWithParams(exports::RequireModule(*this), {data_name}, sql, params, dataset);
}

// Five strings in a row give the compiler no way to notice a swapped pair, so the order must match
// the client routine's exactly.
std::string Session::ReadTextBlob(const std::string& data_name, const std::string& table_name,
                                  const std::string& ref_field, const std::string& ref_value,
                                  const std::string& content_field) {
  return client::ReadTextBlob(exports::RequireModule(*this), data_name, table_name, ref_field,
                              ref_value, content_field);
}

bool GetDataset(const std::string& data_name, const std::string& sql, ClientDataSet& dataset) {
  return exports::LibrarySession().GetDataset(data_name, sql, dataset);
}

// The type of the third argument picks the overload: Params selects this one, a ClientDataSet the
// one above. The call on the session object resolves to the member, so it does not recurse.
bool GetDataset(const std::string& data_name, const std::string& sql, const Params& params,
                ClientDataSet& dataset) {
  return exports::LibrarySession().GetDataset(data_name, sql, params, dataset);
}

bool GetLimitedDataset(const std::string& data_name, const std::string& sql, ClientDataSet& dataset,
                       int32_t max_rows) {
  return exports::LibrarySession().GetLimitedDataset(data_name, sql, dataset, max_rows);
}

bool GetDatasetEx(const std::string& data_name, const std::string& sql,
                  const std::string& authority_name, int32_t authority_id, int32_t db_type,
                  const StringList& definitions, ClientDataSet& dataset) {
  return exports::LibrarySession().GetDatasetEx(data_name, sql, authority_name, authority_id,
                                                db_type, definitions, dataset);
}

std::string ReadTextBlob(const std::string& data_name, const std::string& table_name,
                         const std::string& ref_field, const std::string& ref_value,
                         const std::string& content_field) {
  return exports::LibrarySession().ReadTextBlob(data_name, table_name, ref_field, ref_value,
                                                content_field);
}

}  // namespace kdx
