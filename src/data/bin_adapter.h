// TDABINAdapter: the binary data streamer. Reads a dataset stream (docs/wire-format.md,
// "Dataset stream") straight into a data table's typed column storage: no object per
// cell, and every column reserved to its exact size before the first row is stored.
//
// Holds no state; one streamer may serve several tables, one call at a time.
#ifndef KDX_DATA_BIN_ADAPTER_H_
#define KDX_DATA_BIN_ADAPTER_H_

#include <string_view>

#include "data/remote_service.h"
#include "kdx/client_dataset.h"
#include "wire/dataset_stream.h"

namespace kdx::data {

// The column type a streamed field becomes (AutoInc: Integer).
FieldType FieldTypeOf(wire::StreamFieldType type);

class TDABINAdapter {
 public:
  // Finds the dataset named table.LogicalName in `stream` and loads it into `table`:
  // when `apply_schema` the table's fields are first replaced by the streamed ones;
  // otherwise each table field takes the streamed column of the same name (letter case
  // ignored) and the same column type, streamed columns without a field are skipped and a
  // field without a streamed column stays null. Then the table's dataset is created
  // ("RecID" first) and filled with every row in stream order.
  //
  // Failures (kdx::DecodeException unless noted):
  //   "Invalid data stream: it does not begin with \"DABIN100\""
  //   "Dataset \"NAME\" not found in the data stream"
  //   a cut or malformed stream, with the offset where reading failed
  //   kdx::Exception "Field 'X' is Integer in the table but String in the data stream"
  //   kdx::Exception "Duplicate field name 'X'" (two result columns of one name)
  // The stream is read completely once to size the columns before anything is stored,
  // so a malformed stream fails before the table's dataset is built.
  void ReadDataset(std::string_view stream, TDACDSDataTable& table, bool apply_schema);
};

}  // namespace kdx::data

#endif  // KDX_DATA_BIN_ADAPTER_H_
