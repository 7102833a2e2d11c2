// The dataset stream (docs/wire-format.md, "Dataset stream"): "DABIN100", a dataset count,
// and per dataset its name, its fields and its rows with a null bitmap each. Carried as the
// Binary result of GetDataAndSchema and GetDataAndSchemaEx.
//
// DatasetStreamWriter appends to a caller's buffer; DatasetStreamReader is a pull parser
// over untrusted bytes that hands out typed values without a heap object per cell and
// throws kdx::DecodeException on anything malformed.
#ifndef KDX_WIRE_DATASET_STREAM_H_
#define KDX_WIRE_DATASET_STREAM_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/codec.h"

namespace kdx::wire {

inline constexpr char kDatasetMagic[] = "DABIN100";

enum class StreamFieldType : uint8_t {
  String = 1,
  WideString = 2,
  Integer = 3,
  LargeInt = 4,
  AutoInc = 5,
  Float = 6,
  Currency = 7,
  Boolean = 8,
  DateTime = 9,
  Blob = 10,
  Memo = 11,
  WideMemo = 12,
  Decimal = 13,
};

const char* StreamFieldTypeName(StreamFieldType type);

struct StreamField {
  std::string name;
  StreamFieldType type = StreamFieldType::String;
  int32_t size = 0;
  bool required = false;
};

class DatasetStreamWriter {
 public:
  // Starts the stream in `out` (appending); Finish() writes the dataset count.
  explicit DatasetStreamWriter(std::string& out);

  void BeginDataset(std::string_view name, std::vector<StreamField> fields);
  // Starts a row; then one call per field, in field order: Null() or the value call that
  // matches the field's type.
  void BeginRow();
  void Null();
  void Int32(int32_t v);          // Integer, AutoInc
  void Int64(int64_t v);          // LargeInt, Currency (1/10000 units), DateTime (µs)
  void Double(double v);          // Float
  void Boolean(bool v);           // Boolean
  void String(std::string_view v);  // String, Memo, Decimal, Blob
  void WideString(std::u16string_view v);  // WideString, WideMemo
  void EndDataset();
  void Finish();

 private:
  StreamFieldType NextField(bool null);

  std::string& out_;
  Writer w_;
  size_t count_at_;
  int32_t datasets_ = 0;
  std::vector<StreamField> fields_;
  size_t field_ = 0;
  size_t bitmap_at_ = 0;
  bool in_row_ = false;
};

class DatasetStreamReader {
 public:
  // Checks the magic and reads the dataset count.
  explicit DatasetStreamReader(std::string_view stream);

  int32_t dataset_count() const { return dataset_count_; }
  // Reads the next dataset's name and fields, skipping what is left of the current one.
  // False when no dataset is left.
  bool NextDataset();
  // Moves to the dataset of that name (compared exactly), skipping others; throws
  // kdx::DecodeException "Dataset \"NAME\" not found in the data stream" when absent.
  void FindDataset(std::string_view name);

  const std::string& name() const { return name_; }
  const std::vector<StreamField>& fields() const { return fields_; }

  // Moves to the next row, skipping unread values of the current one; false at the
  // dataset's end marker.
  bool NextRow();
  bool IsNull(size_t field) const {
    return (bitmap_[field / 8] >> (field % 8)) & 1;
  }
  // Values of the current row's non-null fields, in field order; each call checks that the
  // next non-null field has a matching type.
  int32_t Int32();
  int64_t Int64();
  double Double();
  bool Boolean();
  std::string_view String();  // String, Memo, Decimal, Blob; a view into the stream
  std::u16string WideString();

  size_t position() const { return r_.position(); }

 private:
  StreamFieldType Advance(const char* what);
  void SkipValue(StreamFieldType type);
  void SkipRows();

  Reader r_;
  int32_t dataset_count_ = 0;
  int32_t datasets_read_ = 0;
  std::string name_;
  std::vector<StreamField> fields_;
  std::vector<uint8_t> bitmap_;
  size_t field_ = 0;
  bool in_dataset_ = false;
  bool in_row_ = false;
};

}  // namespace kdx::wire

#endif  // KDX_WIRE_DATASET_STREAM_H_
