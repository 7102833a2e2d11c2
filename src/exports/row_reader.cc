// ReadRows: the not-connected check, then the client module's batched fetch
// (client/dataset_routines.h). The free function acts on the library-wide session.
#include "kdx/row_reader.h"

#include <string>

#include "client/dataset_routines.h"
#include "client/param_routines.h"
#include "exports/session_internal.h"

namespace kdx {

int64_t ReadRows(Session& session, const std::string& data_name, const std::string& sql,
                 const RowBatchHandler& on_batch, const RowReadOptions& options) {
  // The routine works on a reference to the session's module for the whole read, so the session
  // must not be disconnected before this returns.
  return client::ReadRows(exports::RequireModule(session), data_name, sql, on_batch, options);
}

int64_t ReadRows(const std::string& data_name, const std::string& sql,
                 const RowBatchHandler& on_batch, const RowReadOptions& options) {
  // The Session argument selects the overload above, which makes the connection check and the
  // cancel mark.
  return ReadRows(exports::LibrarySession(), data_name, sql, on_batch, options);
}

int64_t ReadRows(Session& session, const std::string& data_name, const std::string& sql,
                 const Params& params, const RowBatchHandler& on_batch,
                 const RowReadOptions& options) {
  // Transaction::ReadRows passes {id, true} to this same routine. Leaving out the second value
  // here is what makes the text a data name and not a transaction id.
  return client::ReadRowsWithParams(exports::RequireModule(session), {data_name}, sql, params,
                                    on_batch, options);
}

int64_t ReadRows(const std::string& data_name, const std::string& sql, const Params& params,
                 const RowBatchHandler& on_batch, const RowReadOptions& options) {
  return ReadRows(exports::LibrarySession(), data_name, sql, params, on_batch, options);
}

}  // namespace kdx
