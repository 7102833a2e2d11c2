// Reading a query's rows as they arrive, a batch at a time, without holding the result.
//
// GetDataset fills a ClientDataSet with the whole result. ReadRows sends the same request
// (GetDataAndSchema, the same data name, statement and limit) but hands the rows to the
// host in batches while the answer is still arriving: with TransportSettings::stream_answers
// on (the default) the service sends the answer in frames, each batch holds rows of the
// frames received so far, and the library keeps no more than one batch and one frame. With
// stream_answers off the answer arrives whole first and is then handed out in batches.
//
//   kdx::ReadRows("main", "select id, name from people",
//                 [&](kdx::ClientDataSet& batch) {
//                   for (batch.First(); !batch.Eof(); batch.Next()) Print(batch.Value(0));
//                   return true;  // false: stop; the rest is not fetched
//                 });
#ifndef KDX_ROW_READER_H_
#define KDX_ROW_READER_H_

#include <cstdint>
#include <string>

#include "kdx/KDXServiceIF.h"
#include "kdx/export.h"
#include "kdx/row_batch.h"

namespace kdx {

// Runs `sql` on `data_name` and hands its rows to `on_batch` in order; answers the number
// of rows handed over. Raises what GetDataset raises; a failure can come after batches
// were handed over (a query error the service meets half way, a cut transfer), and the
// rows already handed over were complete rows of the result. What the handler throws ends
// the read and passes on. Raises kdx::Exception "Invalid row read options: ..." for
// batch_rows below 1 or batch_bytes below 1 (nothing sent). Acts on the library-wide
// session.
KDX_EXPORT int64_t ReadRows(const std::string& data_name, const std::string& sql,
                            const RowBatchHandler& on_batch, const RowReadOptions& options = {});
// The same on `session`'s client module.
KDX_EXPORT int64_t ReadRows(Session& session, const std::string& data_name, const std::string& sql,
                            const RowBatchHandler& on_batch, const RowReadOptions& options = {});
// ReadRows with typed parameter values bound by the service (kdx::Params; see GetDataset),
// on the library-wide session and on `session`.
KDX_EXPORT int64_t ReadRows(const std::string& data_name, const std::string& sql,
                            const Params& params, const RowBatchHandler& on_batch,
                            const RowReadOptions& options = {});
KDX_EXPORT int64_t ReadRows(Session& session, const std::string& data_name, const std::string& sql,
                            const Params& params, const RowBatchHandler& on_batch,
                            const RowReadOptions& options = {});

}  // namespace kdx

#endif  // KDX_ROW_READER_H_
