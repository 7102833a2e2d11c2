// The storage behind kdx::ClientDataSet, for the library's own loaders and copiers.
//
// Rows are kept per column in typed vectors: 32-bit integers, 64-bit integers (LargeInt,
// Currency units, DateTime microseconds), doubles, booleans as bytes, and text (8-bit, blob
// bytes, decimal text, or UTF-16 code units as bytes) in one byte arena per column with a
// start and a length per row. Every column has a null bitmap (bit set = null). A null cell
// still occupies its slot (zero / empty) so that row i is element i of every vector.
//
// Columns are shared copy-on-write: copying a dataset, or handing a fetched result to the
// host's dataset, shares the column buffers; the first write to a shared column clones it.
// Sharing is safe across threads because a shared column is never written.
#ifndef KDX_DATA_CLIENT_DATASET_IMPL_H_
#define KDX_DATA_CLIENT_DATASET_IMPL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kdx/client_dataset.h"

namespace kdx {

namespace data {

// Allocator of the column buffers. Buffers of 4 MiB and more are mapped on their own and
// marked for transparent huge pages: a million-row column is then faulted in 2 MiB at a
// time instead of 4 KiB (on these machines a fresh 4 KiB page costs about 10 µs, which
// for a large fetch is most of the time spent storing it). Smaller buffers come from the
// ordinary heap. Written here because neither the standard library nor a dependency of
// the project offers such an allocator.
void* AllocateColumnBytes(size_t bytes);
void FreeColumnBytes(void* p, size_t bytes) noexcept;

template <typename T>
struct ColumnAllocator {
  using value_type = T;
  ColumnAllocator() = default;
  template <typename U>
  ColumnAllocator(const ColumnAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) { return static_cast<T*>(AllocateColumnBytes(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { FreeColumnBytes(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const ColumnAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using ColumnVector = std::vector<T, ColumnAllocator<T>>;

enum class Storage : uint8_t { I32, I64, F64, Bool, Text, Wide };

Storage StorageOf(FieldType type);

struct ColumnData {
  explicit ColumnData(Storage s) : storage(s) {}

  Storage storage;
  ColumnVector<uint8_t> nulls;  // bit (row % 8) of byte (row / 8)
  ColumnVector<int32_t> i32;
  ColumnVector<int64_t> i64;
  ColumnVector<double> f64;
  ColumnVector<uint8_t> b8;
  ColumnVector<uint64_t> start;  // Text / Wide: offset of the row's bytes in arena
  ColumnVector<uint32_t> len;    // Text / Wide: byte count
  ColumnVector<char> arena;
  uint64_t garbage = 0;  // arena bytes no row refers to any more (after rewrites)

  bool IsNull(int64_t row) const { return (nulls[row >> 3] >> (row & 7)) & 1; }
  std::string_view Text(int64_t row) const {
    return std::string_view(arena.data() + start[row], len[row]);
  }

  // Appending a row's cell. The caller appends exactly one cell per column per row.
  void PushNullBit(int64_t row, bool null) {
    if ((row & 7) == 0) nulls.push_back(0);
    if (null) nulls.back() |= static_cast<uint8_t>(1u << (row & 7));
  }
  void AppendNull(int64_t row);
  void AppendInt32(int64_t row, int32_t v) {
    PushNullBit(row, false);
    i32.push_back(v);
  }
  void AppendInt64(int64_t row, int64_t v) {
    PushNullBit(row, false);
    i64.push_back(v);
  }
  void AppendDouble(int64_t row, double v) {
    PushNullBit(row, false);
    f64.push_back(v);
  }
  void AppendBool(int64_t row, bool v) {
    PushNullBit(row, false);
    b8.push_back(v ? 1 : 0);
  }
  // Text and Wide columns: the bytes as they are (Wide: UTF-16LE code units).
  void AppendBytes(int64_t row, std::string_view bytes);

  // Reserves room for `rows` rows and `text_bytes` arena bytes.
  void Reserve(int64_t rows, uint64_t text_bytes);
  // Drops every row and keeps the buffers for the next ones.
  void ClearRows() noexcept;
  // Rows the column takes before a row vector has to grow.
  int64_t RowCapacity() const;
  size_t MemoryUsed() const;
};

// A value converted to a column's storage: an integer (Integer, LargeInt, Boolean,
// Currency units, DateTime microseconds), a double (Float) or bytes (text, Decimal text,
// UTF-16 code units for the wide types), or null.
struct CellValue {
  bool null = true;
  int64_t i = 0;
  double d = 0;
  std::string text;
};

}  // namespace data

class ClientDataSet::Impl {
 public:
  std::vector<FieldDef> defs;    // FieldDefs(): what the next CreateDataSet uses
  std::vector<FieldDef> fields;  // the open dataset's fields
  std::vector<std::shared_ptr<data::ColumnData>> columns;
  int64_t rows = 0;
  int64_t rec = -1;  // current record, -1 when none
  bool eof = true;
  bool active = false;
  bool inserting = false;

  // Opens an empty dataset with `new_fields`. Throws kdx::Exception when the list is empty
  // or a name occurs twice (compared without regard to letter case) among the fields from
  // position `unique_from` on.
  void Open(std::vector<FieldDef> new_fields, size_t unique_from = 0);
  void Close();

  // The column, cloned first when another dataset shares it.
  data::ColumnData& Mutable(size_t column);

  // Bulk load: reserves `row_count` rows in every column and `text_bytes[c]` arena bytes in
  // column c (empty: none), appends rows through the columns' Append* calls, then
  // FinishLoad(row_count) sets the count and stands on the first record.
  void ReserveLoad(int64_t row_count, const std::vector<uint64_t>& text_bytes);
  void FinishLoad(int64_t row_count);
  // Drops every row of the open dataset, keeping its columns' buffers for the rows that
  // follow. A column another dataset still shares is replaced by an empty one instead, so
  // the other dataset keeps its rows.
  void ClearRows();

  // Makes this open dataset's columns the columns `first` .. of `source` (shared, not
  // copied), with its row count; stands on the first record. The column types must match.
  void ShareColumnsFrom(const Impl& source, size_t first);

  int32_t IndexOf(std::string_view name) const;
  Variant Cell(size_t column, int64_t row) const;
  // `value` converted to the storage of field `f`. Throws kdx::Exception when the value has
  // no conversion to the field's type or falls outside its range; nothing is changed then.
  static data::CellValue ConvertForField(const FieldDef& f, const Variant& value);
  // Stores a converted value in the cell; fails only when memory runs out.
  void StoreCell(size_t column, int64_t row, const data::CellValue& cell);
  // Both steps: a refused value leaves the cell as it was.
  void SetCell(size_t column, int64_t row, const Variant& value) {
    StoreCell(column, row, ConvertForField(fields[column], value));
  }
  size_t MemoryUsed() const;
};

// The library's access to a dataset's storage; the public header keeps it private.
struct ClientDataSetAccess {
  static ClientDataSet::Impl& Storage(ClientDataSet& dataset) { return dataset.impl(); }
  static const ClientDataSet::Impl& Storage(const ClientDataSet& dataset) { return dataset.impl(); }
};

}  // namespace kdx

#endif  // KDX_DATA_CLIENT_DATASET_IMPL_H_
