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
// table's dataset; each row is appended at once; EndDataset stands the dataset on its
// first record. When the answer fails half way the caller closes the table
// (TDACDSDataTable::Open does), so no part of the rows stays visible.
//
// The row count is not known in advance. Project() sizes the columns from the share of the
// stream read so far, so that they do not grow by doubling (which for a moment holds a
// column twice); RestartRows() lets a reader take the rows a batch at a time.
class TDABINStreamLoader final : public wire::DatasetRowSink {
 public:
  TDABINStreamLoader(TDACDSDataTable& table, bool apply_schema)
      : table_(table), apply_schema_(apply_schema) {}

  void BeginDataset(const std::string& name, const std::vector<wire::StreamField>& fields) override;
  void Row(wire::StreamRow& row) override;
  void EndDataset() override;

  // `bytes_read` of the stream's `total_bytes` have arrived and the rows among them are
  // loaded: when the rows still to come, estimated at the rate seen so far, would not fit
  // the columns, every column is reserved for the estimate (rows and text bytes) plus a
  // little. Buffers of 4 MiB and more are mapped, so room reserved and never written
  // costs address space only. Harmless before BeginDataset and after EndDataset.
  void Project(uint64_t bytes_read, uint64_t total_bytes);

  // Drops the rows loaded so far (the table's dataset becomes empty, its columns keep
  // their buffers) and goes on from there: row numbers and RecID start again at 1.
  void RestartRows();

  bool started() const { return started_; }
  bool finished() const { return finished_; }
  // Rows loaded since the start or the last RestartRows().
  int64_t rows() const { return row_; }
  // The size of those rows' values: 8 bytes per cell plus the bytes of text cells.
  uint64_t loaded_bytes() const { return row_ * cell_bytes_ + text_bytes_; }

 private:
  void TakeColumns();  // points target_, unfed_ and recid_ at the dataset's columns

  TDACDSDataTable& table_;
  bool apply_schema_;
  std::vector<wire::StreamFieldType> types_;
  std::vector<uint8_t> storage_;       // data::Storage of each streamed column
  std::vector<int32_t> column_;        // the dataset column of each streamed one; -1: none
  std::vector<size_t> unfed_columns_;  // table columns no streamed column feeds
  std::vector<ColumnData*> target_;    // null: the column is read and dropped
  std::vector<ColumnData*> unfed_;
  ColumnData* recid_ = nullptr;
  int64_t row_ = 0;
  uint64_t cell_bytes_ = 0;
  uint64_t text_bytes_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace kdx::data

#endif  // KDX_DATA_BIN_ADAPTER_H_
