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
#include <functional>
#include <string>

#include "kdx/KDXServiceIF.h"
#include "kdx/client_dataset.h"
#include "kdx/export.h"

namespace kdx {

struct RowReadOptions {
  // At most this many rows, sent as GetLimitedDataset sends its limit; -1: every row.
  int32_t max_rows = -1;
  // A batch holds at most `batch_rows` rows (at least 1), and ends with the row that takes
  // its values past `batch_bytes` (8 bytes a cell plus the bytes of texts and blobs), so a
  // single larger row still makes a batch of its own. A batch also ends where a frame of
  // the answer ends, so rows are handed over as soon as they arrive.
  int32_t batch_rows = 4096;
  int64_t batch_bytes = int64_t{1} << 20;
};

// Receives each batch: an open dataset with the result's columns (named and typed as
// GetDataset names and types them, the same in every batch) holding the batch's rows,
// standing on the first. The dataset is the library's and is only lent for the call: it
// is emptied afterwards (a copy the host makes keeps its rows). A result without rows is
// handed over once, as an empty batch, so that its columns are known. Answer true to go
// on, false to stop: the rest of the answer is then not fetched (its connection is closed,
// which the service takes as a cancelled call) and ReadRows returns normally.
using RowBatchHandler = std::function<bool(ClientDataSet& batch)>;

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

}  // namespace kdx

#endif  // KDX_ROW_READER_H_
