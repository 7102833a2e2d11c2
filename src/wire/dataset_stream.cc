#include "wire/dataset_stream.h"

#include <cstring>

#include "kdx/exception.h"

namespace kdx::wire {
namespace {

bool IsKnownType(uint8_t t) { return t >= 1 && t <= 13; }

enum class Repr { Int32, Int64, Double, Boolean, String, Wide };

Repr ReprOf(StreamFieldType t) {
  switch (t) {
    case StreamFieldType::Integer:
    case StreamFieldType::AutoInc: return Repr::Int32;
    case StreamFieldType::LargeInt:
    case StreamFieldType::Currency:
    case StreamFieldType::DateTime: return Repr::Int64;
    case StreamFieldType::Float: return Repr::Double;
    case StreamFieldType::Boolean: return Repr::Boolean;
    case StreamFieldType::WideString:
    case StreamFieldType::WideMemo: return Repr::Wide;
    case StreamFieldType::String:
    case StreamFieldType::Blob:
    case StreamFieldType::Memo:
    case StreamFieldType::Decimal: return Repr::String;
  }
  return Repr::String;
}

[[noreturn]] void Misuse(const std::string& what) {
  throw Exception("Dataset stream writer misuse: " + what);
}

}  // namespace

const char* StreamFieldTypeName(StreamFieldType type) {
  switch (type) {
    case StreamFieldType::String: return "String";
    case StreamFieldType::WideString: return "WideString";
    case StreamFieldType::Integer: return "Integer";
    case StreamFieldType::LargeInt: return "LargeInt";
    case StreamFieldType::AutoInc: return "AutoInc";
    case StreamFieldType::Float: return "Float";
    case StreamFieldType::Currency: return "Currency";
    case StreamFieldType::Boolean: return "Boolean";
    case StreamFieldType::DateTime: return "DateTime";
    case StreamFieldType::Blob: return "Blob";
    case StreamFieldType::Memo: return "Memo";
    case StreamFieldType::WideMemo: return "WideMemo";
    case StreamFieldType::Decimal: return "Decimal";
  }
  return "Unknown";
}

// ---- writer ----

DatasetStreamWriter::DatasetStreamWriter(std::string& out) : out_(out), w_(out) {
  w_.Raw(std::string_view(kDatasetMagic, 8));
  count_at_ = out_.size();
  w_.Int32(0);
}

void DatasetStreamWriter::BeginDataset(std::string_view name, std::vector<StreamField> fields) {
  w_.String(name);
  w_.Count(fields.size());
  for (const StreamField& f : fields) {
    w_.String(f.name);
    w_.Byte(static_cast<uint8_t>(f.type));
    w_.Int32(f.size);
    w_.Byte(f.required ? 1 : 0);
  }
  fields_ = std::move(fields);
  ++datasets_;
}

void DatasetStreamWriter::BeginRow() {
  if (in_row_ && field_ != fields_.size()) Misuse("row started before the last one was complete");
  w_.Byte(1);
  bitmap_at_ = out_.size();
  out_.append((fields_.size() + 7) / 8, '\0');
  field_ = 0;
  in_row_ = true;
}

StreamFieldType DatasetStreamWriter::NextField(bool null) {
  if (!in_row_ || field_ >= fields_.size()) Misuse("value outside a row");
  if (null) out_[bitmap_at_ + field_ / 8] |= static_cast<char>(1 << (field_ % 8));
  return fields_[field_++].type;
}

void DatasetStreamWriter::Null() { NextField(true); }
void DatasetStreamWriter::Int32(int32_t v) {
  if (ReprOf(NextField(false)) != Repr::Int32) Misuse("Int32 for a field of another type");
  w_.Int32(v);
}
void DatasetStreamWriter::Int64(int64_t v) {
  if (ReprOf(NextField(false)) != Repr::Int64) Misuse("Int64 for a field of another type");
  w_.Int64(v);
}
void DatasetStreamWriter::Double(double v) {
  if (ReprOf(NextField(false)) != Repr::Double) Misuse("Double for a field of another type");
  w_.Double(v);
}
void DatasetStreamWriter::Boolean(bool v) {
  if (ReprOf(NextField(false)) != Repr::Boolean) Misuse("Boolean for a field of another type");
  w_.Boolean(v);
}
void DatasetStreamWriter::String(std::string_view v) {
  if (ReprOf(NextField(false)) != Repr::String) Misuse("String for a field of another type");
  w_.String(v);
}
void DatasetStreamWriter::WideString(std::u16string_view v) {
  if (ReprOf(NextField(false)) != Repr::Wide) Misuse("WideString for a field of another type");
  w_.WideString(v);
}

void DatasetStreamWriter::EndDataset() {
  if (in_row_ && field_ != fields_.size()) Misuse("dataset ended inside a row");
  in_row_ = false;
  w_.Byte(0);
}

void DatasetStreamWriter::Finish() {
  for (int i = 0; i < 4; ++i)
    out_[count_at_ + i] = static_cast<char>((static_cast<uint32_t>(datasets_) >> (8 * i)) & 0xFF);
}

// ---- reader ----

DatasetStreamReader::DatasetStreamReader(std::string_view stream) : r_(stream) {
  if (stream.size() < 8 || std::memcmp(stream.data(), kDatasetMagic, 8) != 0)
    throw DecodeException("Invalid data stream: it does not begin with \"DABIN100\"");
  r_.Raw(8, "data stream signature");
  // Smallest dataset: empty name (4), no fields (4), end marker (1).
  dataset_count_ = static_cast<int32_t>(r_.Count(9, "dataset count"));
}

void DatasetStreamReader::SkipRows() {
  while (NextRow()) {
  }
}

bool DatasetStreamReader::NextDataset() {
  if (in_dataset_) SkipRows();
  if (datasets_read_ >= dataset_count_) return false;
  name_ = r_.String("dataset name");
  // Smallest field: empty name (4), type (1), size (4), flags (1).
  size_t count = r_.Count(10, "field count");
  fields_.clear();
  fields_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    StreamField f;
    f.name = r_.String("field name");
    uint8_t t = r_.Byte("field type");
    if (!IsKnownType(t)) r_.Fail("field type", "byte " + std::to_string(t) + " is unknown");
    f.type = static_cast<StreamFieldType>(t);
    f.size = r_.Int32("field size");
    uint8_t flags = r_.Byte("field flags");
    if (flags > 1) r_.Fail("field flags", "has unknown bits");
    f.required = flags & 1;
    fields_.push_back(std::move(f));
  }
  bitmap_.assign((fields_.size() + 7) / 8, 0);
  ++datasets_read_;
  in_dataset_ = true;
  in_row_ = false;
  return true;
}

void DatasetStreamReader::FindDataset(std::string_view name) {
  while (NextDataset())
    if (name_ == name) return;
  throw DecodeException("Dataset \"" + std::string(name) + "\" not found in the data stream");
}

bool DatasetStreamReader::NextRow() {
  if (!in_dataset_) return false;
  if (in_row_) {
    while (field_ < fields_.size()) {
      if (!IsNull(field_)) SkipValue(fields_[field_].type);
      ++field_;
    }
  }
  uint8_t marker = r_.Byte("row marker");
  if (marker == 0) {
    in_dataset_ = false;
    in_row_ = false;
    return false;
  }
  if (marker != 1) r_.Fail("row marker", "byte " + std::to_string(marker) + " is invalid");
  std::string_view bits = r_.Raw(bitmap_.size(), "null bitmap");
  // A dataset without fields has an empty bitmap, whose data() may be null.
  if (!bits.empty()) std::memcpy(bitmap_.data(), bits.data(), bits.size());
  field_ = 0;
  in_row_ = true;
  return true;
}

StreamFieldType DatasetStreamReader::Advance(const char* what) {
  if (!in_row_) throw Exception(std::string("Dataset stream read outside a row: ") + what);
  while (field_ < fields_.size() && IsNull(field_)) ++field_;
  if (field_ >= fields_.size()) throw Exception(std::string("Dataset stream read past the row: ") + what);
  return fields_[field_++].type;
}

void DatasetStreamReader::SkipValue(StreamFieldType type) {
  switch (ReprOf(type)) {
    case Repr::Int32: r_.Int32("field value"); break;
    case Repr::Int64: r_.Int64("field value"); break;
    case Repr::Double: r_.Double("field value"); break;
    case Repr::Boolean: r_.Boolean("field value"); break;
    case Repr::String: r_.StringView("field value"); break;
    case Repr::Wide: {
      size_t c = r_.Count(2, "field value");
      r_.Raw(2 * c, "field value");
      break;
    }
  }
}

int32_t DatasetStreamReader::Int32() {
  StreamFieldType t = Advance("Int32");
  if (ReprOf(t) != Repr::Int32) throw Exception("Dataset stream field type mismatch");
  return r_.Int32("field value");
}
int64_t DatasetStreamReader::Int64() {
  StreamFieldType t = Advance("Int64");
  if (ReprOf(t) != Repr::Int64) throw Exception("Dataset stream field type mismatch");
  return r_.Int64("field value");
}
double DatasetStreamReader::Double() {
  StreamFieldType t = Advance("Double");
  if (ReprOf(t) != Repr::Double) throw Exception("Dataset stream field type mismatch");
  return r_.Double("field value");
}
bool DatasetStreamReader::Boolean() {
  StreamFieldType t = Advance("Boolean");
  if (ReprOf(t) != Repr::Boolean) throw Exception("Dataset stream field type mismatch");
  return r_.Boolean("field value");
}
std::string_view DatasetStreamReader::String() {
  StreamFieldType t = Advance("String");
  if (ReprOf(t) != Repr::String) throw Exception("Dataset stream field type mismatch");
  return r_.StringView("field value");
}
std::u16string DatasetStreamReader::WideString() {
  StreamFieldType t = Advance("WideString");
  if (ReprOf(t) != Repr::Wide) throw Exception("Dataset stream field type mismatch");
  return r_.WideString("field value");
}

}  // namespace kdx::wire
