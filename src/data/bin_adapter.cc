/*
 * Loads a streamed dataset into the column storage of a data table, either from a complete buffer
 * (TDABINAdapter) or row by row as data arrives (TDABINStreamLoader). Both first call
 * RouteColumns, which matches streamed columns to dataset columns, then create the dataset and
 * append one entry per row to every column, with a null where the stream supplies nothing. The
 * adapter can read its input twice and reserves exact sizes; the loader sees each row once and
 * estimates through Project. Rows become visible in the dataset's record count only when
 * FinishLoad is called at the end.
 */
#include "data/bin_adapter.h"

#include <utility>
#include <vector>

#include "data/client_dataset_impl.h"
#include "data/data_table.h"
#include "kdx/exception.h"

namespace kdx::data {

// Both layers declare these constants; a change to one alone stops the build here.
static_assert(kDateTimeLocal == wire::kDateTimeLocal && kDateTimeDate == wire::kDateTimeDate &&
              kDateTimeUtc == wire::kDateTimeUtc);

FieldType FieldTypeOf(wire::StreamFieldType type) {
  using S = wire::StreamFieldType;
  switch (type) {
    case S::String:
      return FieldType::String;
    case S::WideString:
      return FieldType::WideString;
    case S::Integer:
    case S::AutoInc:
      return FieldType::Integer;
    case S::LargeInt:
      return FieldType::LargeInt;
    case S::Float:
      return FieldType::Float;
    case S::Currency:
      return FieldType::Currency;
    case S::Boolean:
      return FieldType::Boolean;
    case S::DateTime:
      return FieldType::DateTime;
    case S::Blob:
      return FieldType::Blob;
    case S::Memo:
      return FieldType::Memo;
    case S::WideMemo:
      return FieldType::WideMemo;
    case S::Decimal:
      return FieldType::Decimal;
  }
  // Reached only for a value outside the enumerators.
  return FieldType::String;
}

namespace {

// How one streamed column is read and where it goes. column < 0: read and dropped.
struct Route {
  // Set for dropped columns too, since their values must still be read to get past them.
  Storage storage;
  int32_t column;
};

// Reads the current row's value of a non-null streamed field of `storage`, and returns the
// byte size it takes in a text column (0 for the fixed-width ones).
size_t SkipValue(wire::DatasetStreamReader& r, Storage storage) {
  // The values are read for their effect on the position: the next field can be found only by
  // consuming this one.
  switch (storage) {
    case Storage::I32:
      r.Int32();
      return 0;
    case Storage::I64:
      r.Int64();
      return 0;
    case Storage::F64:
      r.Double();
      return 0;
    case Storage::Bool:
      r.Boolean();
      return 0;
    case Storage::Text:
      return r.String().size();
    case Storage::Wide:
      // A code unit takes two bytes in the arena, so u"abc" counts as 6. This has to agree with
      // what the load loop appends, or the reserved size would be off.
      return r.WideString().size() * 2;
  }
  return 0;
}

}  // namespace

namespace {

// Applies the schema rules of ReadDataset for the streamed `fields`: replaces the table's
// fields when `apply_schema`, and routes each streamed column to its dataset column
// (table field i is column i + 1, -1: none). `fed[c]`: some streamed column feeds column c.
std::vector<Route> RouteColumns(TDACDSDataTable& table, bool apply_schema,
                                const std::vector<wire::StreamField>& streamed,
                                std::vector<bool>& fed) {
  if (apply_schema) {
    table.Fields().Clear();
    for (const wire::StreamField& f : streamed)
      table.Fields().Add(FieldDef{f.name, FieldTypeOf(f.type), f.size, f.required});
  }
  std::vector<Route> routes;
  routes.reserve(streamed.size());
  // One slot per table field plus one for RecID at index 0.
  fed.assign(static_cast<size_t>(table.Fields().Count()) + 1, false);
  fed[0] = true;  // RecID
  for (size_t j = 0; j < streamed.size(); ++j) {
    const FieldType type = FieldTypeOf(streamed[j].type);
    // Stays -1 when the table has no field of this name, or when an earlier streamed column
    // already feeds that field: of two streamed columns with one name the first is used and the
    // second dropped.
    int32_t column = -1;
    if (apply_schema) {
      // The fields were just added in stream order, so position j is table field j and dataset
      // column j + 1.
      column = static_cast<int32_t>(j) + 1;
    } else if (TDAField* f = table.Fields().FindField(streamed[j].name);
               f && !fed[static_cast<size_t>(f->Index()) + 1]) {
      // Types are compared after FieldTypeOf, so an AutoInc column fits an Integer field. There is
      // no widening: Integer into LargeInt is refused.
      if (f->DataType() != type)
        throw Exception("Field '" + f->Name() + "' is " + FieldTypeName(f->DataType()) +
                        " in the table but " + FieldTypeName(type) + " in the data stream");
      column = f->Index() + 1;
    }
    if (column >= 0) fed[static_cast<size_t>(column)] = true;
    // Dropped columns get a route as well, which keeps routes[j] in step with column j of the
    // reader.
    routes.push_back(Route{StorageOf(type), column});
  }
  return routes;
}

}  // namespace

void TDABINAdapter::ReadDataset(std::string_view stream, TDACDSDataTable& table,
                                bool apply_schema) {
  wire::DatasetStreamReader reader(stream);
  // Has to come before fields() and NextRow(), which then refer to the dataset found.
  reader.FindDataset(table.LogicalName);
  std::vector<bool> fed;
  const std::vector<Route> routes = RouteColumns(table, apply_schema, reader.fields(), fed);

  // First pass over a copy of the reader: validates every row and sizes the columns, so
  // that nothing is stored from a malformed stream and no column grows by reallocation.
  int64_t rows = 0;
  std::vector<uint64_t> text_bytes(fed.size(), 0);
  {
    // The copy advances on its own, leaving `reader` in front of the first row for the second
    // pass.
    wire::DatasetStreamReader scan = reader;
    while (scan.NextRow()) {
      for (size_t j = 0; j < routes.size(); ++j) {
        if (scan.IsNull(j)) continue;
        // Dropped columns are stepped over here as well; only their sizes are left out of the
        // totals. Text values "ab" and "cde" in one column add up to 5 bytes.
        size_t n = SkipValue(scan, routes[j].storage);
        if (routes[j].column >= 0) text_bytes[static_cast<size_t>(routes[j].column)] += n;
      }
      ++rows;
    }
  }

  // The old rows are given up only here, after the whole stream has been read once without an
  // error.
  ClientDataSet& dataset = table.CreateDataset();
  ClientDataSet::Impl& store = ClientDataSetAccess::Storage(dataset);
  store.ReserveLoad(rows, text_bytes);

  // Columns are resolved once, so the ownership check in Mutable is not repeated for each cell.
  // The pointers hold only while the dataset is neither copied nor rebuilt during the loop.
  std::vector<ColumnData*> target(routes.size(), nullptr);
  for (size_t j = 0; j < routes.size(); ++j)
    if (routes[j].column >= 0) target[j] = &store.Mutable(static_cast<size_t>(routes[j].column));
  ColumnData& recid = store.Mutable(0);
  std::vector<ColumnData*> unfed;
  for (size_t c = 1; c < fed.size(); ++c)
    if (!fed[c]) unfed.push_back(&store.Mutable(c));

  int64_t row = 0;
  while (reader.NextRow()) {
    // RecID counts from 1 while rows count from 0: row 0 gets RecID 1.
    recid.AppendInt32(row, static_cast<int32_t>(row + 1));
    for (size_t j = 0; j < routes.size(); ++j) {
      ColumnData* col = target[j];
      // A null field has no value to consume, so there is nothing to skip even when the column is
      // dropped.
      if (reader.IsNull(j)) {
        if (col) col->AppendNull(row);
        continue;
      }
      if (!col) {
        SkipValue(reader, routes[j].storage);
        continue;
      }
      switch (routes[j].storage) {
        case Storage::I32:
          col->AppendInt32(row, reader.Int32());
          break;
        case Storage::I64:
          col->AppendInt64(row, reader.Int64());
          break;
        case Storage::F64:
          col->AppendDouble(row, reader.Double());
          break;
        case Storage::Bool:
          col->AppendBool(row, reader.Boolean());
          break;
        case Storage::Text:
          col->AppendBytes(row, reader.String());
          break;
        case Storage::Wide: {
          // The named string keeps the buffer alive while AppendBytes copies from the view onto
          // it.
          std::u16string w = reader.WideString();
          col->AppendBytes(row,
                           std::string_view(reinterpret_cast<const char*>(w.data()), w.size() * 2));
          break;
        }
      }
    }
    // Every column must gain exactly one entry per row, because a cell is found by using the row
    // number as index.
    for (ColumnData* col : unfed) col->AppendNull(row);
    ++row;
  }
  store.FinishLoad(row);
}

// ---- streamed ----

void TDABINStreamLoader::BeginDataset(const std::string&,
                                      const std::vector<wire::StreamField>& fields) {
  std::vector<bool> fed;
  // May throw on a type mismatch, in which case started_ stays false and no dataset is created.
  const std::vector<Route> routes = RouteColumns(table_, apply_schema_, fields, fed);
  table_.CreateDataset();
  // These three lists run in parallel, indexed by the streamed column, as Row expects.
  types_.clear();
  storage_.clear();
  column_.clear();
  for (size_t j = 0; j < routes.size(); ++j) {
    types_.push_back(fields[j].type);
    storage_.push_back(static_cast<uint8_t>(routes[j].storage));
    column_.push_back(routes[j].column);
  }
  // Kept as column numbers rather than pointers, so that TakeColumns can resolve them afresh after
  // each restart.
  unfed_columns_.clear();
  for (size_t c = 1; c < fed.size(); ++c)
    if (!fed[c]) unfed_columns_.push_back(c);
  // Counts RecID too: a table with 3 fields has 4 columns, hence 32 bytes per row.
  cell_bytes_ = 8 * fed.size();
  // Needs the new dataset as well as column_ and unfed_columns_, so it comes after all of them.
  TakeColumns();
  started_ = true;
}

void TDABINStreamLoader::TakeColumns() {
  // Pointers from an earlier call may be stale, since clearing a shared column replaces the
  // object; all of them are fetched again.
  ClientDataSet::Impl& store = ClientDataSetAccess::Storage(table_.Dataset());
  target_.assign(column_.size(), nullptr);
  for (size_t j = 0; j < column_.size(); ++j)
    if (column_[j] >= 0) target_[j] = &store.Mutable(static_cast<size_t>(column_[j]));
  recid_ = &store.Mutable(0);
  unfed_.clear();
  for (size_t c : unfed_columns_) unfed_.push_back(&store.Mutable(c));
  // Row numbers have to restart together with the columns, as each append is made at index row_.
  row_ = 0;
  text_bytes_ = 0;
}

void TDABINStreamLoader::Row(wire::StreamRow& r) {
  recid_->AppendInt32(row_, static_cast<int32_t>(row_ + 1));
  for (size_t j = 0; j < target_.size(); ++j) {
    ColumnData* col = target_[j];
    if (r.IsNull(j)) {
      if (col) col->AppendNull(row_);
      continue;
    }
    if (!col) {
      // Stepping over the value by its stream type puts the reader at the next field.
      r.Skip(types_[j]);
      continue;
    }
    switch (static_cast<Storage>(storage_[j])) {
      case Storage::I32:
        col->AppendInt32(row_, r.Int32());
        break;
      case Storage::I64:
        col->AppendInt64(row_, r.Int64());
        break;
      case Storage::F64:
        col->AppendDouble(row_, r.Double());
        break;
      case Storage::Bool:
        col->AppendBool(row_, r.Boolean());
        break;
      case Storage::Text: {
        const std::string_view bytes = r.String();
        text_bytes_ += bytes.size();
        col->AppendBytes(row_, bytes);
        break;
      }
      case Storage::Wide: {
        // These are the raw UTF-16 bytes, so the size is already in bytes and no temporary
        // u16string is built.
        const std::string_view bytes = r.WideBytes();
        text_bytes_ += bytes.size();
        col->AppendBytes(row_, bytes);
        break;
      }
    }
  }
  for (ColumnData* col : unfed_) col->AppendNull(row_);
  ++row_;
}

void TDABINStreamLoader::Project(uint64_t bytes_read, uint64_t total_bytes) {
  // Too few rows say little about the rest; and there is nothing to size before the
  // dataset exists or after it is complete.
  if (!started_ || finished_ || row_ < 256 || bytes_read == 0 || bytes_read >= total_bytes)
    return;
  // With 1000 rows loaded from a tenth of the stream, scale is 10 and the estimate below is 1000 *
  // 10 * 1.03 + 64 = 10364 rows.
  const double scale = static_cast<double>(total_bytes) / static_cast<double>(bytes_read);
  // 3 % over the estimate, so that rows a little wider than the first ones still fit.
  const auto rows = static_cast<int64_t>(static_cast<double>(row_) * scale * 1.03) + 64;
  // RecID stands for all columns here, because they are reserved together with the same row count.
  if (rows <= recid_->RowCapacity()) return;
  ClientDataSet::Impl& store = ClientDataSetAccess::Storage(table_.Dataset());
  // Reserving moves the buffers inside each ColumnData, not the object itself, so the pointers in
  // target_ and unfed_ stay usable as long as the columns are not shared.
  for (size_t c = 0; c < store.columns.size(); ++c) {
    ColumnData& col = store.Mutable(c);
    // Text is scaled from the bytes this column holds so far. For a fixed-width column the arena
    // is empty and Reserve does not use the figure.
    const auto text = static_cast<uint64_t>(static_cast<double>(col.arena.size()) * scale * 1.03);
    col.Reserve(rows, text);
  }
}

void TDABINStreamLoader::RestartRows() {
  // Clearing comes first because it may replace column objects; TakeColumns then picks up the ones
  // now in place.
  ClientDataSetAccess::Storage(table_.Dataset()).ClearRows();
  TakeColumns();
}

void TDABINStreamLoader::EndDataset() {
  // Until this call the dataset's own row count has not followed the appended rows. Setting
  // finished_ afterwards turns later Project calls into no-ops.
  ClientDataSetAccess::Storage(table_.Dataset()).FinishLoad(row_);
  finished_ = true;
}

}  // namespace kdx::data
