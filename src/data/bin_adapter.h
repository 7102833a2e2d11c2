// TDABINAdapter: the binary data streamer. Reads a dataset stream (docs/wire-format.md,
// "Dataset stream") straight into a data table's typed column storage: no object per
// cell, and every column reserved to its exact size before the first row is stored.
//
// Holds no state; one streamer may serve several tables, one call at a time.
#ifndef KDX_DATA_BIN_ADAPTER_H_
#define KDX_DATA_BIN_ADAPTER_H_

#include <cstdint>
#include <string_view>
#include <vector>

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

struct ColumnData;

// The rows of a streamed answer loaded as they arrive: a wire::DatasetStreamPushDecoder
// delivers the dataset it looks for (table.LogicalName) to this sink. BeginDataset applies
// the schema rules of TDABINAdapter::ReadDataset (with their failures) and creates the
// table's dataset; each row is appended at once (the columns grow, as the row count is
// not known in advance); EndDataset stands the dataset on its first record. When the
// answer fails half way the caller closes the table (TDACDSDataTable::Open does), so no
// part of the rows stays visible.
class TDABINStreamLoader final : public wire::DatasetRowSink {
 public:
  TDABINStreamLoader(TDACDSDataTable& table, bool apply_schema)
      : table_(table), apply_schema_(apply_schema) {}

  void BeginDataset(const std::string& name, const std::vector<wire::StreamField>& fields) override;
  void Row(wire::StreamRow& row) override;
  void EndDataset() override;

  bool finished() const { return finished_; }
  int64_t rows() const { return row_; }

 private:
  TDACDSDataTable& table_;
  bool apply_schema_;
  std::vector<wire::StreamFieldType> types_;
  std::vector<uint8_t> storage_;       // data::Storage of each streamed column
  std::vector<ColumnData*> target_;    // null: the column is read and dropped
  std::vector<ColumnData*> unfed_;     // table columns no streamed column feeds
  ColumnData* recid_ = nullptr;
  int64_t row_ = 0;
  bool finished_ = false;
};

}  // namespace kdx::data

#endif  // KDX_DATA_BIN_ADAPTER_H_
