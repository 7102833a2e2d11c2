#include "server/backends/rows.h"

#include <cstring>
#include <utility>
#include <vector>

#include "base/utf.h"
#include "server/errors.h"
#include "wire/dataset_stream.h"

namespace kdx::server {
namespace {

using wire::StreamField;
using wire::StreamFieldType;

[[noreturn]] void TooLarge(uint64_t max_bytes) {
  throw LimitError("The result is larger than the answer limit of " + std::to_string(max_bytes) +
                   " bytes; ask for fewer rows");
}

// The current row of `c`, written with `fields`.
void WriteRow(wire::DatasetStreamWriter& w, Cursor& c, const std::vector<StreamField>& fields) {
  w.BeginRow();
  const int n = static_cast<int>(fields.size());
  for (int i = 0; i < n; ++i) {
    if (c.Kind(i) == CellKind::Null) {
      w.Null();
      continue;
    }
    switch (fields[static_cast<size_t>(i)].type) {
      case StreamFieldType::Integer:
      case StreamFieldType::AutoInc: w.Int32(static_cast<int32_t>(c.Int(i))); break;
      case StreamFieldType::LargeInt:
      case StreamFieldType::Currency: w.Int64(c.Int(i)); break;
      case StreamFieldType::DateTime: w.Int64(c.Micros(i)); break;
      case StreamFieldType::Float: w.Double(c.Real(i)); break;
      case StreamFieldType::Boolean: w.Boolean(c.Int(i) != 0); break;
      case StreamFieldType::Blob: w.String(c.Blob(i)); break;
      case StreamFieldType::WideString:
      case StreamFieldType::WideMemo: w.WideString(base::Utf8ToUtf16(c.Text(i))); break;
      default: w.String(c.Text(i)); break;
    }
  }
}

// A stored value's tag.
enum Tag : uint8_t { kNull, kInt, kReal, kText, kBlob, kTextMicros };

void PutU64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Rows of plain values, appended to a spill: per row its byte count, then per column a tag
// and the value (8 bytes for a number; a byte count and the bytes for a text or blob; a
// date-time's microseconds before its text). The format lives only as long as one answer
// is being made, in the service that wrote it: it is not a wire format.
class RowStore {
 public:
  RowStore(std::unique_ptr<Spill> spill, uint64_t max_bytes)
      : spill_(std::move(spill)), max_bytes_(max_bytes) {}

  void BeginRow() {
    row_at_ = buf_.size();
    PutU64(buf_, 0);
  }
  void Null() { buf_ += static_cast<char>(kNull); }
  void Int(int64_t v) { Fixed(kInt, static_cast<uint64_t>(v)); }
  void Real(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    Fixed(kReal, bits);
  }
  void Bytes(Tag tag, std::string_view v) {
    buf_ += static_cast<char>(tag);
    PutU64(buf_, v.size());
    buf_.append(v);
  }
  void TextMicros(int64_t micros, std::string_view text) {
    Fixed(kTextMicros, static_cast<uint64_t>(micros));
    PutU64(buf_, text.size());
    buf_.append(text);
  }
  void EndRow() {
    const uint64_t n = buf_.size() - row_at_ - 8;
    for (int i = 0; i < 8; ++i) buf_[row_at_ + static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
    if (buf_.size() >= kSpillPieceBytes) Flush();
  }
  // The current row of `c`; a DateTime field's values keep their text too, for the field
  // may still turn to String.
  void Put(Cursor& c) {
    BeginRow();
    const std::vector<StreamField>& fields = c.Fields();
    for (int i = 0; i < c.ColumnCount(); ++i) {
      switch (c.Kind(i)) {
        case CellKind::Null: Null(); break;
        case CellKind::Int: Int(c.Int(i)); break;
        case CellKind::Real: Real(c.Real(i)); break;
        case CellKind::Text:
          if (fields[static_cast<size_t>(i)].type == StreamFieldType::DateTime) {
            const int64_t micros = c.Micros(i);
            TextMicros(micros, c.Text(i));
          } else {
            Bytes(kText, c.Text(i));
          }
          break;
        case CellKind::Blob: Bytes(kBlob, c.Blob(i)); break;
      }
    }
    EndRow();
  }
  Spill& Finish() {
    Flush();
    return *spill_;
  }

 private:
  void Fixed(Tag tag, uint64_t v) {
    buf_ += static_cast<char>(tag);
    PutU64(buf_, v);
  }
  void Flush() {
    // Twice the answer limit: plain values take a little more room than the stream's.
    if (spill_->size() + buf_.size() > 2 * max_bytes_) TooLarge(max_bytes_);
    spill_->Append(buf_);
    buf_.clear();
  }

  std::unique_ptr<Spill> spill_;
  uint64_t max_bytes_;
  std::string buf_;
  size_t row_at_ = 0;
};

// The rows written with the first types, read back from the stream into a store.
class WrittenRows final : public wire::DatasetRowSink {
 public:
  WrittenRows(RowStore& store, const Cursor& source) : store_(store), source_(source) {}
  void BeginDataset(const std::string&, const std::vector<StreamField>& fields) override {
    fields_ = fields;
  }
  void Row(wire::StreamRow& row) override {
    store_.BeginRow();
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (row.IsNull(i)) {
        store_.Null();
        continue;
      }
      switch (fields_[i].type) {
        case StreamFieldType::Integer:
        case StreamFieldType::AutoInc: store_.Int(row.Int32()); break;
        case StreamFieldType::LargeInt:
        case StreamFieldType::Currency: store_.Int(row.Int64()); break;
        case StreamFieldType::Boolean: store_.Int(row.Boolean() ? 1 : 0); break;
        case StreamFieldType::Float: store_.Real(row.Double()); break;
        case StreamFieldType::DateTime: {
          const int64_t micros = row.Int64();
          store_.TextMicros(micros, source_.DateTimeTextOf(static_cast<int>(i), micros));
          break;
        }
        case StreamFieldType::Blob: store_.Bytes(kBlob, row.String()); break;
        case StreamFieldType::WideString:
        case StreamFieldType::WideMemo: {
          const std::string_view bytes = row.WideBytes();
          std::u16string wide(bytes.size() / 2, u'\0');
          std::memcpy(wide.data(), bytes.data(), wide.size() * 2);  // UTF-16LE, as the host
          store_.Bytes(kText, base::Utf16ToUtf8(wide));
          break;
        }
        default: store_.Bytes(kText, row.String()); break;
      }
    }
    store_.EndRow();
  }
  void EndDataset() override {}

 private:
  RowStore& store_;
  const Cursor& source_;
  std::vector<StreamField> fields_;
};

// The rows of a store, read back as a cursor with the final fields; texts of numbers and
// date-times as `source` makes them.
class StoredRows final : public Cursor {
 public:
  StoredRows(Spill& spill, std::vector<StreamField> fields, const Cursor& source)
      : spill_(spill), fields_(std::move(fields)), source_(source), cells_(fields_.size()),
        scratch_(fields_.size()) {}

  int ColumnCount() const override { return static_cast<int>(fields_.size()); }
  const std::vector<StreamField>& Fields() const override { return fields_; }
  bool Next() override {
    if (!Fill(8)) return false;
    const uint64_t n = GetU64(buf_.data() + pos_);
    if (!Fill(8 + n)) throw ServerError("The answer's stored rows end inside a row");
    const char* p = buf_.data() + pos_ + 8;
    for (Cell& cell : cells_) {
      const auto tag = static_cast<Tag>(*p++);
      cell.kind = CellKind::Null;
      switch (tag) {
        case kNull: break;
        case kInt:
          cell.kind = CellKind::Int;
          cell.i = static_cast<int64_t>(GetU64(p));
          p += 8;
          break;
        case kReal: {
          cell.kind = CellKind::Real;
          const uint64_t bits = GetU64(p);
          std::memcpy(&cell.d, &bits, 8);
          p += 8;
          break;
        }
        case kTextMicros:
          cell.i = static_cast<int64_t>(GetU64(p));
          p += 8;
          [[fallthrough]];
        case kText:
        case kBlob: {
          cell.kind = tag == kBlob ? CellKind::Blob : CellKind::Text;
          cell.has_micros = tag == kTextMicros;
          const uint64_t len = GetU64(p);
          cell.s = std::string_view(p + 8, static_cast<size_t>(len));
          p += 8 + len;
          break;
        }
      }
    }
    pos_ += static_cast<size_t>(8 + n);
    return true;
  }
  CellKind Kind(int c) const override { return cells_[static_cast<size_t>(c)].kind; }
  int64_t Int(int c) override {
    const Cell& cell = cells_[static_cast<size_t>(c)];
    return cell.kind == CellKind::Real ? static_cast<int64_t>(cell.d) : cell.i;
  }
  double Real(int c) override {
    const Cell& cell = cells_[static_cast<size_t>(c)];
    return cell.kind == CellKind::Int ? static_cast<double>(cell.i) : cell.d;
  }
  std::string_view Text(int c) override {
    const Cell& cell = cells_[static_cast<size_t>(c)];
    std::string& out = scratch_[static_cast<size_t>(c)];
    if (cell.kind == CellKind::Int) return out = std::to_string(cell.i);
    if (cell.kind == CellKind::Real) return out = source_.RealTextOf(c, cell.d);
    return cell.s;
  }
  std::string_view Blob(int c) override { return Text(c); }
  int64_t Micros(int c) override {
    const Cell& cell = cells_[static_cast<size_t>(c)];
    if (cell.has_micros) return cell.i;
    auto v = ParseTimestampMicros(cell.s);
    if (!v) throw DatabaseError("The value \"" + std::string(cell.s) + "\" is not a date-time");
    return *v;
  }
  std::string RealTextOf(int c, double v) const override { return source_.RealTextOf(c, v); }
  std::string DateTimeTextOf(int c, int64_t micros) const override {
    return source_.DateTimeTextOf(c, micros);
  }

 private:
  struct Cell {
    CellKind kind = CellKind::Null;
    bool has_micros = false;
    int64_t i = 0;  // an integer, or a date-time's microseconds
    double d = 0;
    std::string_view s;
  };
  // Makes `n` bytes from pos_ available in buf_; false when the store ends first.
  bool Fill(uint64_t n) {
    if (buf_.size() - pos_ >= n) return true;
    buf_.erase(0, pos_);
    pos_ = 0;
    while (buf_.size() < n) {
      const size_t want = static_cast<size_t>(std::max<uint64_t>(n - buf_.size(), kSpillPieceBytes));
      const size_t at = buf_.size();
      buf_.resize(at + want);
      const size_t got = spill_.Read(buf_.data() + at, want);
      buf_.resize(at + got);
      if (got == 0) return false;
    }
    return true;
  }

  Spill& spill_;
  std::vector<StreamField> fields_;
  const Cursor& source_;
  std::vector<Cell> cells_;
  std::vector<std::string> scratch_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

void WriteDatasetRows(Cursor& c, int64_t max_rows, uint64_t max_bytes, std::string& out,
                      std::unique_ptr<Spill>* spill, const SpillMaker& make_spill) {
  uint64_t spilled = 0;
  auto flush = [&] {
    (*spill)->Append(out);
    spilled += out.size();
    out.clear();
  };
  auto over = [&] {
    if (spilled + out.size() > max_bytes) TooLarge(max_bytes);
  };
  // A copy: the cursor's own fields may widen as it reads on.
  const std::vector<StreamField> fields = c.Fields();
  const uint64_t version = c.FieldsVersion();
  bool widened = false;
  int64_t rows = 0;
  {
    wire::DatasetStreamWriter w(out, 1);
    w.BeginDataset("DynamicDataset", fields);
    while ((max_rows < 0 || rows < max_rows) && c.Next()) {
      if (c.FieldsVersion() != version) {
        widened = true;
        break;
      }
      WriteRow(w, c, fields);
      ++rows;
      if (spill && out.size() >= kSpillPieceBytes) {
        over();
        flush();
      }
      if ((rows & 1023) == 0) over();
    }
    w.EndDataset();
    w.Finish();
  }
  over();
  if (!widened) {
    if (spill) flush();
    return;
  }

  // A row after the look-ahead widened a field: the rows written so far go to the store
  // (read back from the spill and the buffer), then the current row and the rest.
  RowStore store(make_spill(), max_bytes);
  {
    WrittenRows written(store, c);
    wire::DatasetStreamPushDecoder decoder(spilled + out.size(), "DynamicDataset", written);
    if (spill) {
      std::string piece(kSpillPieceBytes, '\0');
      while (const size_t n = (*spill)->Read(piece.data(), piece.size()))
        decoder.Push(std::string_view(piece.data(), n));
      spill->reset();
    }
    decoder.Push(out);
    decoder.Finish();
    out.clear();
  }
  do {
    store.Put(c);
    ++rows;
  } while ((max_rows < 0 || rows < max_rows) && c.Next());
  StoredRows again(store.Finish(), c.Fields(), c);
  if (spill) *spill = make_spill();
  WriteDatasetRows(again, -1, max_bytes, out, spill, make_spill);
}

}  // namespace kdx::server
