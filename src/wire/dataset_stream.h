// The dataset stream (docs/wire-format.md, "Dataset stream"): "DABIN100", a dataset count,
// and per dataset its name, its fields and its rows with a null bitmap each. Carried as the
// Binary result of GetDataAndSchema and GetDataAndSchemaEx.
//
// DatasetStreamWriter appends to a caller's buffer; DatasetStreamReader is a pull parser
// over untrusted bytes that hands out typed values without a heap object per cell and
// throws kdx::DecodeException on anything malformed. DatasetStreamPushDecoder takes the
// same bytes in pieces of any size (a streamed answer's frames) and hands each row to a
// sink as soon as its last byte has arrived, with the pull reader's checks and texts.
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

// The size of a DateTime field says what its values are; readers that do not know a size
// take the value as a date and time. Never set on a field of another type.
inline constexpr int32_t kDateTimeLocal = 0;  // a date and time, no time zone
inline constexpr int32_t kDateTimeDate = 1;   // a date: the time is always 00:00:00
inline constexpr int32_t kDateTimeUtc = 2;    // an instant, given in UTC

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
  // Starts the stream with its dataset count written at once, so that the caller may take
  // the bytes out of `out` between rows (to a file, say) and clear it: nothing written
  // earlier is touched again. Finish() checks that `dataset_count` datasets were written.
  DatasetStreamWriter(std::string& out, int32_t dataset_count);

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
  int32_t declared_ = -1;  // the count written at the start; -1: patched by Finish()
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

// One row of a push-decoded dataset, whole and already checked. Values are read in field
// order, one call per non-null field; the reads do not check again. Views point into the
// decoder's buffer and are valid during the sink's call only.
class StreamRow {
 public:
  bool IsNull(size_t field) const { return (bitmap_[field / 8] >> (field % 8)) & 1; }
  int32_t Int32() { return static_cast<int32_t>(Fixed<uint32_t>()); }
  int64_t Int64() { return static_cast<int64_t>(Fixed<uint64_t>()); }
  double Double();
  bool Boolean() { return *p_++ != 0; }
  // String, Memo, Decimal, Blob: the bytes.
  std::string_view String();
  // WideString, WideMemo: the UTF-16LE code units as bytes (2 per unit).
  std::string_view WideBytes();
  // Passes over the next non-null value, of a field of `type`.
  void Skip(StreamFieldType type);

 private:
  friend class DatasetStreamPushDecoder;
  template <typename T>
  T Fixed() {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<T>(static_cast<unsigned char>(p_[i])) << (8 * i);
    p_ += sizeof(T);
    return v;
  }
  const uint8_t* bitmap_ = nullptr;
  const char* p_ = nullptr;
};

// What a DatasetStreamPushDecoder delivers, for the dataset it looks for only.
class DatasetRowSink {
 public:
  virtual ~DatasetRowSink() = default;
  virtual void BeginDataset(const std::string& name, const std::vector<StreamField>& fields) = 0;
  virtual void Row(StreamRow& row) = 0;
  // The dataset's end marker has been read; nothing more is delivered.
  virtual void EndDataset() = 0;
};

class DatasetStreamPushDecoder {
 public:
  // A stream of exactly `length` bytes, from which the dataset named `name` (compared
  // exactly) is delivered to `sink`; the datasets before it are checked and passed over,
  // the bytes after its end marker are not read (as DatasetStreamReader::FindDataset).
  DatasetStreamPushDecoder(uint64_t length, std::string name, DatasetRowSink& sink);

  // The next bytes of the stream. Throws kdx::DecodeException with the text
  // DatasetStreamReader gives for the same stream (offsets count from the stream's first
  // byte); what the sink throws passes through. More than `length` bytes in all is a
  // kdx::Exception.
  void Push(std::string_view piece);
  // All `length` bytes have been pushed: fails as the pull reader does when the stream
  // ends before the dataset's end marker or lacks the dataset.
  void Finish();

  bool delivered() const { return state_ == State::kDone; }
  uint64_t received() const { return received_; }

 private:
  enum class State { kStreamHeader, kDatasetHeader, kRows, kDone };
  struct NeedMore {};  // a unit runs past the bytes at hand
  class Window;

  // Decodes whole units (stream header, dataset header, row) from `data`, which starts at
  // stream offset `base`; answers the bytes used.
  size_t Decode(std::string_view data, uint64_t base);
  void DecodeUnit(Window& w);

  uint64_t length_;
  std::string name_;
  DatasetRowSink& sink_;
  State state_ = State::kStreamHeader;
  uint64_t received_ = 0;
  std::string carry_;         // bytes of a unit that began in an earlier piece
  uint64_t carry_base_ = 0;   // stream offset of carry_[0]
  size_t carry_need_ = 0;     // carry_ size below which the unit cannot be whole
  int32_t dataset_count_ = 0;
  int32_t datasets_read_ = 0;
  bool target_ = false;       // the dataset being read is the one delivered
  std::vector<StreamField> fields_;
  size_t bitmap_bytes_ = 0;
};

}  // namespace kdx::wire

#endif  // KDX_WIRE_DATASET_STREAM_H_
