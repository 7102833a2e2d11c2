// A cursor's rows as the dataset stream of an answer, with the field types every row of the
// result calls for.
//
// The rows are written as they are read, with the types the cursor named from its first
// rows. When a later row widens a field (Cursor::FieldsVersion), what was written is read
// back into a store of plain values, the rest of the rows follow it there, and the whole
// answer is written again from the store with the final types. The store is a Spill, so no
// result is held in memory whatever its size; only a result whose types change after the
// look-ahead pays for the second writing.
#ifndef KDX_SERVER_BACKENDS_ROWS_H_
#define KDX_SERVER_BACKENDS_ROWS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/backends/backend.h"
#include "server/spill.h"

namespace kdx::server {

// With a spill, the stream passes through the caller's buffer in pieces of about this size.
constexpr size_t kSpillPieceBytes = 256 * 1024;

// A new, empty spill counted as the answer's own (same folder and account).
using SpillMaker = std::function<std::unique_ptr<Spill>()>;

// Writes the rows of `c` (at most `max_rows` when it is not negative) as the dataset
// "DynamicDataset": whole into `out`, or, with a `spill`, into *spill with `out` as a
// buffer that is emptied every kSpillPieceBytes (when the rows are written again, *spill
// is replaced by a new one from `make_spill`). LimitError "The result is larger than the
// answer limit of N bytes; ask for fewer rows" when the stream, or the store of its values,
// outgrows `max_bytes`.
void WriteDatasetRows(Cursor& c, int64_t max_rows, uint64_t max_bytes, std::string& out,
                      std::unique_ptr<Spill>* spill, const SpillMaker& make_spill);

}  // namespace kdx::server

#endif  // KDX_SERVER_BACKENDS_ROWS_H_
