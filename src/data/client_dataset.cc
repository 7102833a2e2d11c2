/*
 * Implements an in-memory dataset that stores its values by column, with a cursor over the
 * records. Opening turns field definitions into one ColumnData each; edits convert a Variant to
 * the field's form with ConvertForField and write it with StoreCell, while reads go through Cell,
 * which builds a Variant again. Copies of a dataset share their columns until one of them writes,
 * so every write must obtain its column through Mutable. All columns hold the same number of
 * entries, and rows, rec and eof describe the cursor over them.
 */
#include "kdx/client_dataset.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "base/utf.h"
#include "data/client_dataset_impl.h"
#include "base/names.h"
#include "kdx/exception.h"

namespace kdx {

namespace {

constexpr const char* kClosedMessage = "Cannot perform this operation on a closed dataset";

using base::SameName;

// Being noreturn, it can stand as the last statement of the converters below, which break out of
// their switch to reach it.
[[noreturn]] void CannotConvert(VariantType from, const char* to) {
  throw Exception(std::string("Could not convert variant of type (") + VariantTypeName(from) +
                  ") into type (" + to + ")");
}

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm, public domain).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February are counted with the previous year, so that a leap day falls at the end
  // of the counted year.
  y -= m <= 2;
  // Rounds towards minus infinity, which plain division would not do for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. For 2000-03-01, era is 5 and yoe, doy and doe are 0, which gives 5 *
  // 146097 - 719468 = 11017 days.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "YYYY-MM-DD", optionally followed by ' ' or 'T' and "HH:MM[:SS[.f...]]" (at most six
// fraction digits). The text form Variant::ToString gives a DateTime.
bool ParseDateTime(std::string_view s, int64_t& micros) {
  size_t p = 0;
  // Reads exactly n digits and moves p only when all of them are there. As p never passes the end,
  // the subtraction cannot wrap.
  auto digits = [&](size_t n, int64_t& out) {
    if (s.size() - p < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[p + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    p += n;
    return true;
  };
  // Consumes the character only on a match, so optional parts can be tried one after another.
  auto expect = [&](char c) {
    if (p < s.size() && s[p] == c) return ++p, true;
    return false;
  };
  int64_t y, mo, d, h = 0, mi = 0, sec = 0, frac = 0;
  if (!digits(4, y) || !expect('-') || !digits(2, mo) || !expect('-') || !digits(2, d))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  if (p < s.size()) {
    if (!expect(' ') && !expect('T')) return false;
    if (!digits(2, h) || !expect(':') || !digits(2, mi)) return false;
    if (expect(':')) {
      if (!digits(2, sec)) return false;
      if (expect('.')) {
        size_t n = 0;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9' && n < 6) {
          frac = frac * 10 + (s[p++] - '0');
          ++n;
        }
        if (n == 0) return false;
        // Pads the fraction to microseconds: ".25" is read as 25 with two digits and becomes
        // 250000.
        for (; n < 6; ++n) frac *= 10;
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return false;
  }
  // Anything left over makes the text invalid, including a seventh fraction digit.
  if (p != s.size()) return false;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The time of day is added forwards even when the day number is negative: 1969-12-31 23:00 is
  // -86400 + 82800 = -3600 seconds. The output is set only on success.
  micros = ((days * 86400 + h * 3600 + mi * 60 + sec) * 1000000) + frac;
  return true;
}

// Exact decimal text to 1/10000 units, rounding half away from zero past four decimals.
bool ParseCurrency(std::string_view s, int64_t& units) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The digits on both sides of the point collect in one integer, which is then padded to four
  // decimals: "12.3" gives 123 and, after three zeros, 123000.
  uint64_t v = 0;
  size_t i = 0, int_digits = 0, frac_digits = 0;
  auto push = [&](char c) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying; v * 10 + d exceeds kMax exactly when this holds.
    if (v > (kMax - d) / 10) return false;
    v = v * 10 + d;
    return true;
  };
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++int_digits)
    if (!push(s[i])) return false;
  bool round_up = false;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++frac_digits) {
      if (frac_digits < 4) {
        if (!push(s[i])) return false;
      } else if (frac_digits == 4) {
        // The fifth decimal alone decides the rounding, and later ones are merely consumed.
        // "1.00005" gives 10000 and rounds up to 10001; with a minus sign the result is -10001,
        // because the sign is applied last.
        round_up = s[i] >= '5';
      }
    }
  }
  // Refuses leftover characters such as an exponent, and a point without digits. ".5" and "5."
  // both pass.
  if (i != s.size() || int_digits + frac_digits == 0) return false;
  for (size_t k = frac_digits; k < 4; ++k) {
    if (v > kMax / 10) return false;
    v *= 10;
  }
  if (round_up) ++v;
  // Rounding may have carried v one past the limit, so it is tested again before the cast to a
  // signed type.
  if (v > kMax) return false;
  units = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

int64_t ToCurrencyUnits(const Variant& v) {
  switch (v.Type()) {
    case VariantType::Currency:
      return v.Int64Value();
    case VariantType::Boolean:
    case VariantType::Int32:
    case VariantType::Int64: {
      int64_t n = v.Int64Value();
      // The range is tested before multiplying, since signed overflow would be undefined.
      // Out-of-range values leave the switch and end in CannotConvert.
      if (n > std::numeric_limits<int64_t>::max() / 10000 ||
          n < std::numeric_limits<int64_t>::min() / 10000)
        break;
      return n * 10000;
    }
    case VariantType::Double: {
      double d = std::round(v.DoubleValue() * 10000.0);
      // Written as a negation so that NaN fails as well. The upper bound is exclusive because 2^63
      // itself does not fit an int64_t.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) break;
      return static_cast<int64_t>(d);
    }
    case VariantType::String:
    case VariantType::Decimal:
    case VariantType::WideString: {
      int64_t units;
      // Text is parsed digit by digit without passing through a double, so "0.1" becomes exactly
      // 1000 units.
      if (ParseCurrency(v.ToString(), units)) return units;
      break;
    }
    default:
      break;
  }
  CannotConvert(v.Type(), "Currency");
}

int64_t ToDateTimeMicros(const Variant& v) {
  switch (v.Type()) {
    case VariantType::DateTime:
      return v.Int64Value();
    case VariantType::String:
    case VariantType::WideString: {
      int64_t micros;
      if (ParseDateTime(v.ToString(), micros)) return micros;
      break;
    }
    // Numbers are not taken as dates; they end in the conversion error.
    default:
      break;
  }
  CannotConvert(v.Type(), "DateTime");
}

std::string ToDecimalText(const Variant& v) {
  switch (v.Type()) {
    case VariantType::Decimal:
      return v.TextValue();
    case VariantType::Boolean:
    case VariantType::Int32:
    case VariantType::Int64:
    case VariantType::Double:
    case VariantType::Currency:
      return v.ToString();
    case VariantType::String:
    case VariantType::WideString: {
      v.ToDouble();  // throws the conversion error when the text is not a number
      std::string s = v.ToString();
      size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
      // Only the surrounding spaces go; the digits are kept as written rather than reformatted
      // from the double.
      return s.substr(b, e - b + 1);
    }
    default:
      break;
  }
  CannotConvert(v.Type(), "Decimal");
}

}  // namespace

const char* FieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::String:
      return "String";
    case FieldType::WideString:
      return "WideString";
    case FieldType::Integer:
      return "Integer";
    case FieldType::LargeInt:
      return "LargeInt";
    case FieldType::Float:
      return "Float";
    case FieldType::Currency:
      return "Currency";
    case FieldType::Boolean:
      return "Boolean";
    case FieldType::DateTime:
      return "DateTime";
    case FieldType::Blob:
      return "Blob";
    case FieldType::Memo:
      return "Memo";
    case FieldType::WideMemo:
      return "WideMemo";
    case FieldType::Decimal:
      return "Decimal";
  }
  return "Unknown";
}

// ---- columns ----

namespace data {

namespace {
// Buffers from this size up come from mmap, smaller ones from operator new. Both functions below
// compare against it, so no record of a buffer's origin is kept.
constexpr size_t kMappedFrom = size_t{4} << 20;
}  // namespace

void* AllocateColumnBytes(size_t bytes) {
  if (bytes < kMappedFrom) return ::operator new(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Advice only: without transparent huge pages the mapping works with small pages.
  ::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

// `bytes` must be the size given to AllocateColumnBytes, since it alone decides between operator
// delete and munmap and sets the length to unmap.
void FreeColumnBytes(void* p, size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kMappedFrom) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, bytes);
}

Storage StorageOf(FieldType type) {
  switch (type) {
    case FieldType::Integer:
      return Storage::I32;
    case FieldType::LargeInt:
    case FieldType::Currency:
    // Currency (1/10000 units) and DateTime (microseconds since 1970) are scaled integers, so they
    // share the 64-bit storage.
    case FieldType::DateTime:
      return Storage::I64;
    case FieldType::Float:
      return Storage::F64;
    case FieldType::Boolean:
      return Storage::Bool;
    case FieldType::WideString:
    case FieldType::WideMemo:
      return Storage::Wide;
    case FieldType::String:
    case FieldType::Blob:
    case FieldType::Memo:
    // A decimal is stored as its text, which keeps every digit.
    case FieldType::Decimal:
      return Storage::Text;
  }
  return Storage::Text;
}

void ColumnData::AppendNull(int64_t row) {
  PushNullBit(row, true);
  switch (storage) {
    case Storage::I32:
      // The zero is a placeholder that keeps the vector index equal to the row number; the null
      // bit tells readers to ignore it.
      i32.push_back(0);
      break;
    case Storage::I64:
      i64.push_back(0);
      break;
    case Storage::F64:
      f64.push_back(0);
      break;
    case Storage::Bool:
      b8.push_back(0);
      break;
    case Storage::Text:
    case Storage::Wide:
      // A null text cell is an empty slice at the current end of the arena, so StoreCell can treat
      // it like any other cell.
      start.push_back(arena.size());
      len.push_back(0);
      break;
  }
}

void ColumnData::AppendBytes(int64_t row, std::string_view bytes) {
  PushNullBit(row, false);
  // The start offset must be taken before the insert moves the end of the arena.
  start.push_back(arena.size());
  // Lengths are held in 32 bits, so a single value must stay below 4 GiB.
  len.push_back(static_cast<uint32_t>(bytes.size()));
  arena.insert(arena.end(), bytes.begin(), bytes.end());
}

void ColumnData::Reserve(int64_t rows, uint64_t text_bytes) {
  const size_t n = static_cast<size_t>(rows);
  // One bit per row, rounded up to whole bytes: 9 rows need 2.
  nulls.reserve((n + 7) / 8);
  switch (storage) {
    case Storage::I32:
      i32.reserve(n);
      break;
    case Storage::I64:
      i64.reserve(n);
      break;
    case Storage::F64:
      f64.reserve(n);
      break;
    case Storage::Bool:
      b8.reserve(n);
      break;
    case Storage::Text:
    case Storage::Wide:
      start.reserve(n);
      len.reserve(n);
      arena.reserve(text_bytes);
      break;
  }
}

// Clearing leaves the vectors' buffers allocated, so the next batch of rows can reuse them.
void ColumnData::ClearRows() noexcept {
  nulls.clear();
  i32.clear();
  i64.clear();
  f64.clear();
  b8.clear();
  start.clear();
  len.clear();
  arena.clear();
  garbage = 0;
}

int64_t ColumnData::RowCapacity() const {
  // Each byte of the null map serves 8 rows. The result is the smallest capacity among the per-row
  // vectors; the text arena is left out, so text may still have to grow within that number of
  // rows.
  size_t n = nulls.capacity() * 8;
  switch (storage) {
    case Storage::I32:
      n = std::min(n, i32.capacity());
      break;
    case Storage::I64:
      n = std::min(n, i64.capacity());
      break;
    case Storage::F64:
      n = std::min(n, f64.capacity());
      break;
    case Storage::Bool:
      n = std::min(n, b8.capacity());
      break;
    case Storage::Text:
    case Storage::Wide:
      n = std::min({n, start.capacity(), len.capacity()});
      break;
  }
  return static_cast<int64_t>(n);
}

size_t ColumnData::MemoryUsed() const {
  // Counts reserved room, not just what is filled. The factors are element sizes, and vectors that
  // this storage does not use add nothing.
  return nulls.capacity() + i32.capacity() * 4 + i64.capacity() * 8 + f64.capacity() * 8 +
         b8.capacity() + start.capacity() * 8 + len.capacity() * 4 + arena.capacity();
}

}  // namespace data

// ---- Impl ----

void ClientDataSet::Impl::Open(std::vector<FieldDef> new_fields, size_t unique_from) {
  if (new_fields.empty()) throw Exception("Cannot create a dataset without field definitions");
  // Only definitions from unique_from on are compared with each other, so a leading column may
  // share its name with a later field.
  for (size_t i = unique_from; i < new_fields.size(); ++i)
    for (size_t j = unique_from; j < i; ++j)
      if (SameName(new_fields[i].name, new_fields[j].name))
        throw Exception("Duplicate field name '" + new_fields[i].name + "'");
  // All checks are done by now, so a refused definition leaves an open dataset as it was.
  // new_fields is the function's own copy, which closing cannot disturb.
  Close();
  columns.reserve(new_fields.size());
  for (const FieldDef& f : new_fields)
    columns.push_back(std::make_shared<data::ColumnData>(data::StorageOf(f.type)));
  fields = std::move(new_fields);
  active = true;
}

void ClientDataSet::Impl::Close() {
  // The separate `defs` list is left alone, so CreateDataSet can open the dataset again from it.
  fields.clear();
  columns.clear();
  rows = 0;
  rec = -1;
  eof = true;
  active = false;
  inserting = false;
}

data::ColumnData& ClientDataSet::Impl::Mutable(size_t column) {
  // Copy on write: a column that another dataset also holds is cloned first, so the other one does
  // not see the change. A reference obtained here must not be used for writing after the dataset
  // has been copied.
  std::shared_ptr<data::ColumnData>& c = columns[column];
  if (c.use_count() > 1) {
    c = std::make_shared<data::ColumnData>(*c);
  } else {
    // Sole owner: pairs with the release of the last other owner's reference, whose reads
    // (a clone made on another thread) then happen before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *c;
}

void ClientDataSet::Impl::ReserveLoad(int64_t row_count, const std::vector<uint64_t>& text_bytes) {
  // text_bytes is indexed by dataset column, RecID included; columns beyond its end reserve no
  // text.
  for (size_t c = 0; c < columns.size(); ++c)
    Mutable(c).Reserve(row_count, c < text_bytes.size() ? text_bytes[c] : 0);
}

void ClientDataSet::Impl::FinishLoad(int64_t row_count) {
  // The caller must already have brought every column to row_count entries, as nothing is checked
  // here. The cursor goes to the first record, or to -1 with eof set when there is none.
  rows = row_count;
  rec = rows > 0 ? 0 : -1;
  eof = rows == 0;
  inserting = false;
}

void ClientDataSet::Impl::ClearRows() {
  for (size_t i = 0; i < columns.size(); ++i) {
    // For a shared column a new empty one is cheaper than going through Mutable, which would copy
    // all rows only to drop them. The other owner keeps its data.
    if (columns[i].use_count() > 1)
      columns[i] = std::make_shared<data::ColumnData>(columns[i]->storage);
    else
      Mutable(i).ClearRows();  // sole owner: Mutable orders our writes after others' reads
  }
  FinishLoad(0);
}

void ClientDataSet::Impl::ShareColumnsFrom(const Impl& source, size_t first) {
  // The size is compared with `first` before the subtraction, which would wrap otherwise.
  if (!active || !source.active || source.fields.size() < first ||
      source.fields.size() - first != fields.size())
    throw Exception("Cannot share columns between datasets of different shapes");
  // Only the storage has to agree, so a Currency column can share a LargeInt one. The whole shape
  // is checked before the first column is replaced, so a failure changes nothing.
  for (size_t i = 0; i < fields.size(); ++i)
    if (data::StorageOf(fields[i].type) != data::StorageOf(source.fields[first + i].type))
      throw Exception("Cannot share columns between datasets of different shapes");
  // Copies just the pointers; the first write on either side separates that column through
  // Mutable.
  for (size_t i = 0; i < fields.size(); ++i) columns[i] = source.columns[first + i];
  FinishLoad(source.rows);
}

int32_t ClientDataSet::Impl::IndexOf(std::string_view name) const {
  // The first match wins, which matters when a leading column shares its name with a later field.
  for (size_t i = 0; i < fields.size(); ++i)
    if (SameName(fields[i].name, name)) return static_cast<int32_t>(i);
  return -1;
}

Variant ClientDataSet::Impl::Cell(size_t column, int64_t row) const {
  const data::ColumnData& c = *columns[column];
  // Must come first, because a null cell holds only a placeholder value.
  if (c.IsNull(row)) return Variant::Null();
  switch (fields[column].type) {
    case FieldType::Integer:
      return Variant(c.i32[row]);
    case FieldType::LargeInt:
      return Variant(c.i64[row]);
    case FieldType::Currency:
      return Variant::Currency(c.i64[row]);
    case FieldType::DateTime:
      return Variant::DateTime(c.i64[row]);
    case FieldType::Float:
      return Variant(c.f64[row]);
    case FieldType::Boolean:
      return Variant(c.b8[row] != 0);
    case FieldType::String:
    case FieldType::Memo:
      return Variant(std::string(c.Text(row)));
    // Blob, String and Decimal cells are all plain bytes in the arena; the field type alone
    // decides which kind of Variant they become.
    case FieldType::Blob:
      return Variant::Bytes(std::string(c.Text(row)));
    case FieldType::Decimal:
      return Variant::Decimal(std::string(c.Text(row)));
    case FieldType::WideString:
    case FieldType::WideMemo: {
      std::string_view b = c.Text(row);
      std::u16string w(b.size() / 2, u'\0');
      // Copied with memcpy because the arena is a char buffer and gives no promise of alignment
      // for char16_t.
      std::memcpy(w.data(), b.data(), w.size() * 2);
      return Variant(std::move(w));
    }
  }
  return Variant::Null();
}

data::CellValue ClientDataSet::Impl::ConvertForField(const FieldDef& f, const Variant& value) {
  // Conversion touches no column, so an exception from here leaves the stored cells alone.
  data::CellValue cell;
  cell.null = value.IsNull();
  if (cell.null) return cell;
  int64_t& i = cell.i;
  std::string& text = cell.text;
  switch (f.type) {
    case FieldType::Integer:
      // Converted at 64 bits first, so that 3000000000 meets the range check instead of being cut
      // down to 32 bits.
      i = value.ToInt64();
      if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
        throw Exception(std::to_string(i) + " is not a valid value for field '" + f.name +
                        "'. The allowed range is -2147483648 to 2147483647");
      break;
    case FieldType::LargeInt:
      i = value.ToInt64();
      break;
    case FieldType::Currency:
      i = ToCurrencyUnits(value);
      break;
    case FieldType::DateTime:
      i = ToDateTimeMicros(value);
      break;
    case FieldType::Boolean:
      i = value.ToBool() ? 1 : 0;
      break;
    case FieldType::Float:
      cell.d = value.ToDouble();
      break;
    case FieldType::String:
    case FieldType::Memo:
    case FieldType::Blob:
      text = value.ToString();
      break;
    case FieldType::Decimal:
      text = ToDecimalText(value);
      break;
    case FieldType::WideString:
    case FieldType::WideMemo: {
      std::u16string w = value.Type() == VariantType::WideString
                             ? value.WideValue()
                             : base::Utf8ToUtf16(value.ToString());
      text.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
      break;
    }
  }
  // StoreCell keeps the length in 32 bits, so longer values are refused here.
  if (text.size() > std::numeric_limits<uint32_t>::max())
    throw Exception("Value too long for field '" + f.name + "'");
  return cell;
}

void ClientDataSet::Impl::StoreCell(size_t column, int64_t row, const data::CellValue& cell) {
  const std::string& text = cell.text;
  // Has to precede the references into the column below, which must point into the private copy
  // and not into a shared one.
  data::ColumnData& c = Mutable(column);
  // Row 10 is bit 2 of byte 1: 10 >> 3 is 1 and the mask is 1 << 2 = 4.
  uint8_t& bits = c.nulls[row >> 3];
  const uint8_t mask = static_cast<uint8_t>(1u << (row & 7));
  bits = cell.null ? (bits | mask) : (bits & ~mask);
  switch (c.storage) {
    case data::Storage::I32:
      // The cast loses nothing, since ConvertForField has already checked the range.
      c.i32[row] = static_cast<int32_t>(cell.i);
      return;
    case data::Storage::I64:
      c.i64[row] = cell.i;
      return;
    case data::Storage::Bool:
      c.b8[row] = static_cast<uint8_t>(cell.i);
      return;
    case data::Storage::F64:
      c.f64[row] = cell.d;
      return;
    case data::Storage::Text:
    case data::Storage::Wide:
      break;
  }
  // Text: the last bytes of the arena are rewritten in place; otherwise the new bytes go to
  // the end and the old ones become garbage, compacted once they are most of the arena.
  const uint64_t old_start = c.start[row], old_len = c.len[row];
  if (old_start + old_len == c.arena.size()) {
    // A cell at bytes 90 to 99 of a 100-byte arena is cut off here, and its new bytes start at 90
    // again. This keeps repeated edits of the last value from leaving garbage.
    c.arena.resize(old_start);
  } else {
    c.garbage += old_len;
  }
  c.start[row] = c.arena.size();
  c.len[row] = static_cast<uint32_t>(text.size());
  c.arena.insert(c.arena.end(), text.begin(), text.end());
  // Both limits must be passed, so small arenas are left alone and the cost of copying is spread
  // over many edits. 100 KiB of garbage in a 150 KiB arena triggers it.
  if (c.garbage > (64u << 10) && c.garbage * 2 > c.arena.size()) {
    data::ColumnVector<char> packed;
    // Every arena byte is either in use by a cell or counted as garbage, so the difference is the
    // exact size needed.
    packed.reserve(c.arena.size() - c.garbage);
    for (size_t r = 0; r < c.start.size(); ++r) {
      // The view must be taken before start[r] changes. It stays valid because the old arena is
      // untouched until the swap, and lengths do not change.
      std::string_view bytes = c.Text(static_cast<int64_t>(r));
      c.start[r] = packed.size();
      packed.insert(packed.end(), bytes.begin(), bytes.end());
    }
    c.arena.swap(packed);
    c.garbage = 0;
  }
}

size_t ClientDataSet::Impl::MemoryUsed() const {
  size_t n = 0;
  // A column shared by several datasets is counted in full for each of them.
  for (const auto& c : columns) n += c->MemoryUsed();
  return n;
}

// ---- ClientDataSet ----

namespace {
const ClientDataSet::Impl& EmptyImpl() {
  // One shared closed instance that const methods read when a moved-from dataset has no Impl of
  // its own.
  static const ClientDataSet::Impl empty;
  return empty;
}
}  // namespace

ClientDataSet::ClientDataSet() : impl_(std::make_unique<Impl>()) {}
ClientDataSet::~ClientDataSet() = default;
ClientDataSet::ClientDataSet(const ClientDataSet& other)
    : impl_(std::make_unique<Impl>(other.impl())) {}
ClientDataSet& ClientDataSet::operator=(const ClientDataSet& other) {
  // The new Impl is complete before the old one is released, so a failed allocation leaves this
  // dataset unchanged.
  if (this != &other) impl_ = std::make_unique<Impl>(other.impl());
  return *this;
}
ClientDataSet::ClientDataSet(ClientDataSet&& other) noexcept = default;
ClientDataSet& ClientDataSet::operator=(ClientDataSet&& other) noexcept = default;

// A moved-from dataset has no Impl until it is next changed; it reads as a closed one.
ClientDataSet::Impl& ClientDataSet::impl() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}
const ClientDataSet::Impl& ClientDataSet::impl() const { return impl_ ? *impl_ : EmptyImpl(); }

void ClientDataSet::Close() { impl().Close(); }
bool ClientDataSet::Active() const { return impl().active; }
std::vector<FieldDef>& ClientDataSet::FieldDefs() { return impl().defs; }
const std::vector<FieldDef>& ClientDataSet::FieldDefs() const { return impl().defs; }
void ClientDataSet::CreateDataSet() {
  Impl& m = impl();
  // Open receives a copy of the definitions, so later changes to FieldDefs() have no effect until
  // the dataset is created again.
  m.Open(m.defs);
}

int32_t ClientDataSet::FieldCount() const { return static_cast<int32_t>(impl().fields.size()); }

const FieldDef& ClientDataSet::FieldDefAt(int32_t index) const {
  const Impl& m = impl();
  // A closed dataset has no fields, so every index is out of range there and the call throws.
  if (index < 0 || static_cast<size_t>(index) >= m.fields.size())
    throw Exception("Field index " + std::to_string(index) + " out of range");
  return m.fields[index];
}

int32_t ClientDataSet::FieldIndex(const std::string& name) const { return impl().IndexOf(name); }

int64_t ClientDataSet::RecordCount() const { return impl().rows; }

void ClientDataSet::First() {
  Impl& m = impl();
  if (!m.active) throw Exception(kClosedMessage);
  m.inserting = false;
  m.rec = m.rows > 0 ? 0 : -1;
  m.eof = m.rows == 0;
}

void ClientDataSet::Next() {
  Impl& m = impl();
  if (!m.active) throw Exception(kClosedMessage);
  m.inserting = false;
  // Moving past the last record sets eof but leaves rec on it, so its values remain readable. With
  // no rows, rec is -1 and the test fails at once.
  if (m.rec + 1 < m.rows) {
    ++m.rec;
    m.eof = false;
  } else {
    m.eof = true;
  }
}

bool ClientDataSet::Eof() const { return impl().eof; }
int64_t ClientDataSet::RecNo() const { return impl().rec; }

void ClientDataSet::MoveTo(int64_t record) {
  Impl& m = impl();
  if (!m.active) throw Exception(kClosedMessage);
  // Records are numbered from 0 here, unlike RecID values.
  if (record < 0 || record >= m.rows)
    throw Exception("Record " + std::to_string(record) + " out of range");
  m.inserting = false;
  m.rec = record;
  m.eof = false;
}

void ClientDataSet::Append() {
  Impl& m = impl();
  if (!m.active) throw Exception(kClosedMessage);
  // The new entry goes in at index m.rows, before the count goes up. With 3 rows it is stored at
  // index 3, rec becomes 3 and rows becomes 4.
  for (size_t c = 0; c < m.columns.size(); ++c) m.Mutable(c).AppendNull(m.rows);
  m.rec = m.rows++;
  m.eof = false;
  m.inserting = true;
}

void ClientDataSet::Post() {
  Impl& m = impl();
  if (!m.active) throw Exception(kClosedMessage);
  // SetValue has already written the cells into the columns, so posting only ends the insert
  // state.
  m.inserting = false;
}

void ClientDataSet::SetValue(int32_t field, const Variant& value) {
  Impl& m = impl();
  if (!m.active) throw Exception(kClosedMessage);
  // Called only for its range check; the returned definition is not needed.
  FieldDefAt(field);
  if (m.rec < 0) throw Exception("The dataset has no current record");
  m.SetCell(static_cast<size_t>(field), m.rec, value);
}

Variant ClientDataSet::Value(int32_t field) const {
  const Impl& m = impl();
  FieldDefAt(field);
  // Without a current record the value reads as null, whereas SetValue throws in the same
  // situation.
  if (m.rec < 0) return Variant::Null();
  return m.Cell(static_cast<size_t>(field), m.rec);
}

Variant ClientDataSet::Value(const std::string& name) const {
  int32_t i = impl().IndexOf(name);
  if (i < 0) throw Exception("Field '" + name + "' not found");
  return Value(i);
}

}  // namespace kdx
