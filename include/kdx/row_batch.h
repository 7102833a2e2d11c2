// The types of a read a batch at a time (ReadRows, kdx/row_reader.h): its options and the
// host's handler of each batch. Apart from the exports so that the library's own layers can
// name them; a host includes kdx/row_reader.h, which includes this header.
#ifndef KDX_ROW_BATCH_H_
#define KDX_ROW_BATCH_H_

#include <cstdint>
#include <functional>

#include "kdx/client_dataset.h"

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

}  // namespace kdx

#endif  // KDX_ROW_BATCH_H_
