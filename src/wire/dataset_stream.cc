/*
 * Writes and reads a stream of named datasets in which each row is a marker byte, a null bitmap
 * and the non-null values in field order. The writer reserves the bitmap and sets its bits as
 * values arrive, so calls must follow the field list. The pull reader walks a complete buffer and
 * skips whatever its caller leaves unread. The push decoder works in units (stream header, dataset
 * header, row or end marker): a unit cut off by the end of a piece is kept and decoded again from
 * its first byte, and the sink hears of it only once it is whole.
 */
#include "wire/dataset_stream.h"

#include <algorithm>
#include <cstring>

#include "kdx/exception.h"

namespace kdx::wire {
namespace {

// Covers the numbers of StreamFieldType. It has to run before a byte is cast to that type, because
// ReprOf treats any other number as a string. A new type must be added here, in ReprOf and in
// StreamFieldTypeName.
bool IsKnownType(uint8_t t) { return t >= 1 && t <= 13; }

// The distinct encodings behind the field types. Writer, pull reader and push decoder all choose
// by this, so types that share an encoding need no code of their own.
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

// Reports a caller's mistake as kdx::Exception, whereas bad input bytes raise DecodeException.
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
  // Kept as an offset, not a pointer, because the buffer may move as it grows. The caller's string
  // may also hold earlier bytes, so the offset need not be 8.
  count_at_ = out_.size();
  w_.Int32(0);
}

DatasetStreamWriter::DatasetStreamWriter(std::string& out, int32_t dataset_count)
    : out_(out), w_(out), declared_(dataset_count) {
  w_.Raw(std::string_view(kDatasetMagic, 8));
  count_at_ = out_.size();
  w_.Int32(dataset_count);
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
  // Kept after the header is written, because NextField takes each value's expected type from here
  // and BeginRow sizes the bitmap by it.
  fields_ = std::move(fields);
  ++datasets_;
}

void DatasetStreamWriter::BeginRow() {
  // A row is complete when field_ has reached the field count. A missing value would shift what
  // follows, and the reader would take the next row's marker for field data.
  if (in_row_ && field_ != fields_.size()) Misuse("row started before the last one was complete");
  w_.Byte(1);
  bitmap_at_ = out_.size();
  // One bit per field, rounded up to whole bytes: 10 fields give (10 + 7) / 8 = 2. All bits start
  // as non-null, and Null() sets them later, so the buffer must not be cleared until the row is
  // complete.
  out_.append((fields_.size() + 7) / 8, '\0');
  field_ = 0;
  in_row_ = true;
}

StreamFieldType DatasetStreamWriter::NextField(bool null) {
  if (!in_row_ || field_ >= fields_.size()) Misuse("value outside a row");
  // Field 10 is bit 2 of bitmap byte 1. A null writes nothing else, so the value bytes hold
  // non-null fields only.
  if (null) out_[bitmap_at_ + field_ / 8] |= static_cast<char>(1 << (field_ % 8));
  return fields_[field_++].type;
}

void DatasetStreamWriter::Null() { NextField(true); }
void DatasetStreamWriter::Int32(int32_t v) {
  // The type is checked before the value is written, so a mismatch leaves no value bytes in the
  // buffer. The other value calls work the same way.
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
  // Makes a value call after the end marker fail in NextField until BeginRow is called again.
  in_row_ = false;
  w_.Byte(0);
}

void DatasetStreamWriter::Finish() {
  // With a declared count the buffer may have been emptied since the start, so count_at_ can no
  // longer be used and only the number is compared.
  if (declared_ >= 0) {
    if (datasets_ != declared_) Misuse("the stream holds another number of datasets than declared");
    return;
  }
  // Overwrites the placeholder zero in place, low byte first, as Writer::Int32 would have written
  // it.
  for (int i = 0; i < 4; ++i)
    out_[count_at_ + i] = static_cast<char>((static_cast<uint32_t>(datasets_) >> (8 * i)) & 0xFF);
}

// ---- reader ----

DatasetStreamReader::DatasetStreamReader(std::string_view stream) : r_(stream) {
  if (stream.size() < 8 || std::memcmp(stream.data(), kDatasetMagic, 8) != 0)
    throw DecodeException("Invalid data stream: it does not begin with \"DABIN100\"");
  // The signature was already compared above; this only moves the position past it.
  r_.Raw(8, "data stream signature");
  // Smallest dataset: empty name (4), no fields (4), end marker (1).
  dataset_count_ = static_cast<int32_t>(r_.Count(9, "dataset count"));
}

void DatasetStreamReader::SkipRows() {
  while (NextRow()) {
  }
}

bool DatasetStreamReader::NextDataset() {
  // The stream stores no dataset length, so the next header can be found only by reading the
  // remaining rows up to the end marker. Those rows are checked on the way, even after the last
  // dataset.
  if (in_dataset_) SkipRows();
  if (datasets_read_ >= dataset_count_) return false;
  name_ = r_.String("dataset name");
  // Smallest field: empty name (4), type (1), size (4), flags (1).
  size_t count = r_.Count(10, "field count");
  fields_.clear();
  // The count was held to a tenth of the remaining bytes, so a forged one cannot reserve memory
  // out of proportion to the input.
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
  // Sized once per dataset; NextRow copies each row's bits over it.
  bitmap_.assign((fields_.size() + 7) / 8, 0);
  ++datasets_read_;
  in_dataset_ = true;
  in_row_ = false;
  return true;
}

// Searches forward only: the current dataset and those before it are not looked at again, so
// several datasets must be requested in stream order.
void DatasetStreamReader::FindDataset(std::string_view name) {
  while (NextDataset())
    if (name_ == name) return;
  throw DecodeException("Dataset \"" + std::string(name) + "\" not found in the data stream");
}

bool DatasetStreamReader::NextRow() {
  if (!in_dataset_) return false;
  if (in_row_) {
    // Continues from the first field not yet read. Nulls occupy no bytes, so only the others are
    // skipped, each by its type.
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

// Passes over nulls without telling the caller, then returns the type of the next field and moves
// beyond it. If fields 1 and 2 of four are null, the first call gives field 0 and the second field
// 3. Callers therefore have to ask IsNull to know which field a value belongs to.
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
    // A view is enough here: the count is checked and the bytes are passed without copying them.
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


// ---- push decoder ----

double StreamRow::Double() {
  const uint64_t bits = Fixed<uint64_t>();
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Reading the length moves p_ to the first content byte, so it has to come before the view is
// made. No bounds are tested; DecodeUnit has already walked the whole row.
std::string_view StreamRow::String() {
  const auto n = static_cast<size_t>(Fixed<uint32_t>());
  std::string_view v(p_, n);
  p_ += n;
  return v;
}

// The count is in code units, hence the doubling. Bytes are returned because the text can start at
// any address, which a char16_t pointer would not allow.
std::string_view StreamRow::WideBytes() {
  const size_t n = 2 * static_cast<size_t>(Fixed<uint32_t>());
  std::string_view v(p_, n);
  p_ += n;
  return v;
}

// Must be given the type of the field p_ stands at. A wrong type, or a call for a null field, puts
// all later reads of the row out of step.
void StreamRow::Skip(StreamFieldType type) {
  switch (ReprOf(type)) {
    case Repr::Int32: p_ += 4; break;
    case Repr::Int64:
    case Repr::Double: p_ += 8; break;
    case Repr::Boolean: p_ += 1; break;
    case Repr::String: String(); break;
    case Repr::Wide: WideBytes(); break;
  }
}

// The bytes at hand of a stream of known length, read with the checks and texts of
// wire::Reader over the whole stream: a count is held to the bytes the stream has left,
// a read that runs past the bytes at hand is "truncated" when they reach the stream's end
// and otherwise asks for more (NeedMore, `need` = the bytes the unit needs so far).
class DatasetStreamPushDecoder::Window {
 public:
  Window(std::string_view data, uint64_t base, uint64_t length)
      : data_(data), base_(base), length_(length) {}

  // Counted from the unit's first byte, where each window begins; Offset() adds base_ to give the
  // position in the stream.
  size_t pos = 0;
  size_t need = 0;

  const char* at() const { return data_.data() + pos; }
  uint64_t Offset() const { return base_ + pos; }

  [[noreturn]] void Fail(const std::string& what, const std::string& problem) const {
    throw DecodeException("Malformed data: " + what + " " + problem + " at offset " +
                          std::to_string(Offset()));
  }
  void Need(size_t n, const char* what) {
    // Take a 100-byte stream and a window of 20 bytes with pos 18 that needs 4 more. At base 40
    // the window ends at 60, so need becomes 22 and NeedMore is thrown; at base 80 it ends at 100,
    // so the value is truncated.
    if (data_.size() - pos >= n) return;
    if (base_ + data_.size() >= length_) Fail(what, "truncated");
    need = pos + n;
    throw NeedMore{};
  }
  uint8_t Byte(const char* what) {
    Need(1, what);
    return static_cast<uint8_t>(data_[pos++]);
  }
  uint32_t UInt32(const char* what) {
    Need(4, what);
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
      v |= static_cast<uint32_t>(static_cast<unsigned char>(data_[pos + i])) << (8 * i);
    pos += 4;
    return v;
  }
  void Skip(size_t n, const char* what) {
    Need(n, what);
    pos += n;
  }
  void Boolean(const char* what) {
    const uint8_t b = Byte(what);
    if (b > 1) {
      --pos;
      Fail(what, "has invalid byte " + std::to_string(b));
    }
  }
  size_t Count(size_t min_element_size, const char* what) {
    const auto c = static_cast<int32_t>(UInt32(what));
    if (c < 0) {
      pos -= 4;
      Fail(what, "is negative (" + std::to_string(c) + ")");
    }
    const auto count = static_cast<size_t>(c);
    // Measured to the end of the stream, not of the bytes at hand, so an impossible count fails at
    // once instead of waiting for data. It is taken before pos moves back and so already leaves
    // out the count's own 4 bytes.
    const uint64_t remaining = length_ - Offset();
    if (min_element_size != 0 && count > remaining / min_element_size) {
      pos -= 4;
      Fail(what, "of " + std::to_string(c) + " exceeds the remaining " +
                     std::to_string(remaining) + " bytes");
    }
    return count;
  }
  std::string_view Raw(size_t n, const char* what) {
    Need(n, what);
    std::string_view v = data_.substr(pos, n);
    pos += n;
    return v;
  }
  std::string_view StringView(const char* what) { return Raw(Count(1, what), what); }

 private:
  std::string_view data_;
  uint64_t base_;
  uint64_t length_;
};

DatasetStreamPushDecoder::DatasetStreamPushDecoder(uint64_t length, std::string name,
                                                   DatasetRowSink& sink)
    : length_(length), name_(std::move(name)), sink_(sink) {}

// Decodes one unit. NeedMore can interrupt any read, and the unit then starts over, so members are
// changed and the sink is called only after the unit's last read. Keep that order, or a retry
// would count a dataset or deliver a row twice.
void DatasetStreamPushDecoder::DecodeUnit(Window& w) {
  switch (state_) {
    case State::kStreamHeader: {
      if (length_ < 8) throw DecodeException("Invalid data stream: it does not begin with \"DABIN100\"");
      if (w.Raw(8, "data stream signature") != std::string_view(kDatasetMagic, 8))
        throw DecodeException("Invalid data stream: it does not begin with \"DABIN100\"");
      // Smallest dataset: empty name (4), no fields (4), end marker (1).
      dataset_count_ = static_cast<int32_t>(w.Count(9, "dataset count"));
      state_ = State::kDatasetHeader;
      return;
    }
    case State::kDatasetHeader: {
      // Tested before any read, so a stream whose datasets are used up reports the missing name
      // rather than truncated data.
      if (datasets_read_ >= dataset_count_)
        throw DecodeException("Dataset \"" + name_ + "\" not found in the data stream");
      std::string name(w.StringView("dataset name"));
      // Smallest field: empty name (4), type (1), size (4), flags (1).
      const size_t count = w.Count(10, "field count");
      std::vector<StreamField> fields;
      // The count is checked against the stream's full length, which may far exceed what has
      // arrived, so the first reservation is capped; the vector grows beyond 4096 if needed.
      fields.reserve(std::min<size_t>(count, 4096));
      for (size_t i = 0; i < count; ++i) {
        StreamField f;
        f.name = std::string(w.StringView("field name"));
        const uint8_t t = w.Byte("field type");
        if (!IsKnownType(t)) w.Fail("field type", "byte " + std::to_string(t) + " is unknown");
        f.type = static_cast<StreamFieldType>(t);
        f.size = static_cast<int32_t>(w.UInt32("field size"));
        const uint8_t flags = w.Byte("field flags");
        if (flags > 1) w.Fail("field flags", "has unknown bits");
        f.required = flags & 1;
        fields.push_back(std::move(f));
      }
      fields_ = std::move(fields);
      bitmap_bytes_ = (fields_.size() + 7) / 8;
      ++datasets_read_;
      target_ = name == name_;
      // The state moves on before the sink is called, so the header counts as read even if the
      // sink throws.
      state_ = State::kRows;
      if (target_) sink_.BeginDataset(name, fields_);
      return;
    }
    case State::kRows: {
      const uint8_t marker = w.Byte("row marker");
      if (marker == 0) {
        if (target_) {
          state_ = State::kDone;
          sink_.EndDataset();
        } else {
          state_ = State::kDatasetHeader;
        }
        return;
      }
      if (marker != 1) w.Fail("row marker", "byte " + std::to_string(marker) + " is invalid");
      const std::string_view bits = w.Raw(bitmap_bytes_, "null bitmap");
      // Remembers where the values start. The loop below walks them all to prove that they are
      // present and valid, and the sink then reads them again from here.
      const char* values = w.at();
      for (size_t i = 0; i < fields_.size(); ++i) {
        if ((static_cast<uint8_t>(bits[i / 8]) >> (i % 8)) & 1) continue;
        switch (ReprOf(fields_[i].type)) {
          case Repr::Int32: w.Skip(4, "field value"); break;
          case Repr::Int64:
          case Repr::Double: w.Skip(8, "field value"); break;
          case Repr::Boolean: w.Boolean("field value"); break;
          case Repr::String: w.StringView("field value"); break;
          case Repr::Wide: {
            const size_t c = w.Count(2, "field value");
            w.Skip(2 * c, "field value");
            break;
          }
        }
      }
      if (target_) {
        StreamRow row;
        row.bitmap_ = reinterpret_cast<const uint8_t*>(bits.data());
        row.p_ = values;
        sink_.Row(row);
      }
      // The state stays at kRows, so the next unit is another row or the end marker.
      return;
    }
    case State::kDone:
      return;
  }
}

// Takes as many whole units as the data holds. The result counts only finished units, so the bytes
// from there on belong to one still incomplete, and the caller must keep them.
size_t DatasetStreamPushDecoder::Decode(std::string_view data, uint64_t base) {
  size_t used = 0;
  while (state_ != State::kDone) {
    // A new window for each unit makes pos and need relative to that unit's first byte, which is
    // also where carry_ begins.
    Window w(data.substr(used), base + used, length_);
    try {
      DecodeUnit(w);
    } catch (const NeedMore&) {
      carry_need_ = w.need;
      break;
    }
    used += w.pos;
  }
  return used;
}

void DatasetStreamPushDecoder::Push(std::string_view piece) {
  // The subtraction cannot wrap, because this same check keeps received_ from passing length_.
  if (piece.size() > length_ - received_)
    throw Exception("Dataset stream decoder misuse: more bytes than the stream's length");
  const uint64_t base = received_;
  received_ += piece.size();
  // Later pieces are still counted but not decoded, so that Finish() finds the full length
  // received.
  if (state_ == State::kDone) return;
  if (carry_.empty()) {
    // With nothing carried over, units are decoded straight from the caller's piece, and only an
    // unfinished tail is copied.
    const size_t used = Decode(piece, base);
    if (state_ != State::kDone && used < piece.size()) {
      carry_.assign(piece.substr(used));
      carry_base_ = base + used;
    }
    return;
  }
  carry_.append(piece);
  // The unit under way cannot be whole yet: wait for more (unless the stream is over).
  if (carry_.size() < carry_need_ && received_ < length_) return;
  // If the unit is still incomplete, this raises carry_need_ as more of its counts become
  // readable. Pieces that stay below that size are just appended, which spares decoding a long row
  // again for each of them.
  const size_t used = Decode(carry_, carry_base_);
  if (state_ == State::kDone) {
    // Swapping with an empty string releases the memory, which clear() need not do; nothing is
    // carried any more.
    std::string().swap(carry_);
    return;
  }
  // Drops the finished units so that carry_ starts at a unit's first byte again, and the base
  // moves by the same amount to keep reported offsets right.
  carry_.erase(0, used);
  carry_base_ += used;
}

void DatasetStreamPushDecoder::Finish() {
  // Must hold before the decoding below, which takes carry_ to be the last bytes of the stream and
  // works out its offset from length_.
  if (received_ != length_)
    throw Exception("Dataset stream decoder misuse: finished before the stream's end");
  if (state_ == State::kDone) return;
  // Every byte is at hand, so decoding what is left ends in the pull reader's failure.
  Decode(carry_, length_ - carry_.size());
  if (state_ != State::kDone)
    throw DecodeException("Malformed data: the data stream ended early at offset " +
                          std::to_string(length_));
}

}  // namespace kdx::wire
