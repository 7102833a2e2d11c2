/*
 * Turns database records into table, markdown, CSV, JSON or line text and writes it to a stream.
 * CSV, JSON and line output goes through RowStreamWriter, which writes each record as its batch
 * arrives; table and markdown rows first collect in a Grid, because column widths are known only
 * after the last row. Escaping, measuring and cutting share one UTF-8 decoder, so they agree on
 * where a character starts. DescriptorBuffer carries stream output to a file descriptor and
 * remembers its first error. Widths depend on the process's LC_CTYPE, so UseUtf8CharacterType
 * belongs before any measuring.
 */
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cwchar>

#include <nettle/base64.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

namespace kdx::cli {
namespace {

bool IsBlob(FieldType t) { return t == FieldType::Blob; }

// Decides which Grid columns are aligned right; a type not named here is aligned left.
bool IsNumeric(FieldType t) {
  switch (t) {
    case FieldType::Integer:
    case FieldType::LargeInt:
    case FieldType::Float:
    case FieldType::Currency:
    case FieldType::Decimal:
      return true;
    default:
      return false;
  }
}

// Reads one UTF-8 character of `s` at `i` into `cp` and moves `i` past it. False (and `i`
// moved by one byte) for a byte that does not start a well-formed character: a stray
// continuation byte, a truncated sequence, an overlong form, a surrogate, or past U+10FFFF.
bool NextChar(std::string_view s, size_t& i, char32_t& cp) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  size_t n;
  // Smallest code point that needs a sequence of `n` bytes; a smaller result is an overlong form.
  // C0 80 decodes to 0, below 0x80, and is refused.
  char32_t min;
  if (b < 0x80) {
    cp = b;
    ++i;
    return true;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = b & 0x07;
  } else {
    ++i;
    return false;
  }
  // Checked before the loop, so that reading the continuation bytes cannot run past the end of
  // `s`.
  if (i + n > s.size()) {
    ++i;
    return false;
  }
  for (size_t k = 1; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Moving by one byte, not by `n`, lets the byte that broke the sequence be read again as the
      // start of its own character.
      ++i;
      return false;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += n;
  return true;
}

// Writes exactly `digits` hex digits, highest first, so leading zeros are kept: 0x1B with two
// digits gives "1b", 0x85 with four gives "0085".
void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int d = digits - 1; d >= 0; --d) out += kHex[(value >> (4 * d)) & 15];
}

// Printable(), or with `keep_line_ends` CSV's variant that leaves CR, LF and tab as they are.
std::string Escaped(std::string_view text, bool keep_line_ends) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // NextChar moves `i` in either case, so the start is kept to find the bad byte or to copy the
    // character's own bytes.
    const size_t start = i;
    char32_t cp;
    if (!NextChar(text, i, cp)) {
      AppendHex(out, "\\x", static_cast<unsigned char>(text[start]), 2);
      continue;
    }
    if (cp == '\n' || cp == '\r' || cp == '\t') {
      // CSV can keep these because CsvField puts quotes around a text with CR or LF; the other
      // forms need each cell on one line.
      if (keep_line_ends)
        out += static_cast<char>(cp);
      else
        out += cp == '\n' ? "\\n" : cp == '\r' ? "\\r" : "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      AppendHex(out, "\\x", static_cast<unsigned>(cp), 2);
    } else if (cp >= 0x80 && cp <= 0x9F) {
      AppendHex(out, "\\u", static_cast<unsigned>(cp), 4);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

bool IsBoolean(const Variant& v) { return v.Type() == VariantType::Boolean; }

// The text of a non-null value that is not a blob: booleans as true/false; a date field's
// values without their time, an instant's with its offset (UTC).
std::string ValueText(const Variant& v, const FieldDef& f) {
  if (IsBoolean(v)) return v.ToBool() ? "true" : "false";
  if (v.Type() == VariantType::DateTime && f.type == FieldType::DateTime) {
    std::string text = v.ToString();  // "YYYY-MM-DD HH:MM:SS[.ffffff]"
    // When the text has no blank, find gives npos and substr returns it whole.
    if (f.size == kDateTimeDate) return text.substr(0, text.find(' '));
    if (f.size == kDateTimeUtc) text.append("+00");
    return text;
  }
  return v.ToString();
}

// Either sign is enough: the column may be declared a blob, or the value itself may hold bytes
// under another column type.
bool IsBlobValue(const Variant& v, FieldType type) {
  return IsBlob(type) || v.Type() == VariantType::Bytes;
}

// A cell for the table, line and markdown forms: one line, control characters escaped.
std::string TextCell(const Variant& v, const FieldDef& f, const OutputOptions& o) {
  // The null text is returned as given, without escaping, so Grid::Add has to look for NUL bytes
  // itself.
  if (v.IsNull()) return o.null_text.value_or("NULL");
  if (IsBlobValue(v, f.type)) {
    // Appended piece by piece: "<" + std::string makes g++ 12 at -O3 warn of an overlapping
    // copy that cannot happen (-Wrestrict).
    std::string cell(1, '<');
    cell.append(std::to_string(v.TextValue().size())).append(" bytes>");
    return cell;
  }
  return Printable(ValueText(v, f));
}

// The header names and every row's cells as text, with the column widths and alignment.
// The table forms must hold every row to align them, so a row is kept as its cells' text
// alone, joined by NUL bytes (no cell holds one: cells are escaped text), in blocks of
// 1 MiB that are never moved or copied once written, and found by its block and offset
// (8 bytes a row). Neither the blocks nor the row index grow by reallocation, so the peak
// is the text and not twice it.
class Grid {
 public:
  using Cell = std::string (*)(const std::string&);

  // Keeps a reference to the options, which must outlive the grid. `cell` is applied last to each
  // name and value, so that a form can add its own escapes.
  Grid(const OutputOptions& o, Cell cell) : o_(o), cell_(cell) {}

  // Takes every record of `ds` (the first batch names the columns).
  void Add(ClientDataSet& ds) {
    const int32_t n = ds.FieldCount();
    // Names are set even when the first batch has no records, so an empty result still prints its
    // header.
    if (!begun_) {
      begun_ = true;
      widths.resize(static_cast<size_t>(n));
      right.resize(static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i) {
        names.push_back(cell_(Printable(ds.FieldDefAt(i).name)));
        // Without headers the names take no part in the widths, and columns are only as wide as
        // their values.
        widths[i] = o_.headers ? DisplayWidth(names[i]) : 0;
        right[i] = IsNumeric(ds.FieldDefAt(i).type);
      }
    }
    if (static_cast<size_t>(n) != names.size()) return;  // every batch has the same fields
    std::string row;
    for (ds.First(); !ds.Eof(); ds.Next()) {
      row.clear();
      for (int32_t i = 0; i < n; ++i) {
        // The text is cut before `cell_` adds its escapes, so a cut cannot separate an escape from
        // its character. The width below is measured on the finished text, escapes included.
        std::string text = cell_(Cut(TextCell(ds.Value(i), ds.FieldDefAt(i), o_)));
        // A NUL here would be taken for a cell separator by Cells and shift the columns after it;
        // Printable turns it into \x00.
        if (text.find('\0') != std::string::npos) text = Printable(text);  // .nullvalue
        widths[i] = std::max(widths[i], DisplayWidth(text));
        if (i) row += '\0';
        row += text;
      }
      Keep(row);
    }
  }

  size_t rows() const { return index_.size(); }

  // The cells of row `r`, into `cells` (views into the grid).
  void Cells(size_t r, std::vector<std::string_view>& cells) const {
    const Place at = index_[r];
    const std::string& block = blocks_[at.block];
    // No row length is stored: a row ends where the next one in the same block starts, or at the
    // end of the block if it is the last there.
    const size_t end = r + 1 < index_.size() && index_[r + 1].block == at.block
                           ? index_[r + 1].offset
                           : block.size();
    std::string_view text(block.data() + at.offset, end - at.offset);
    cells.clear();
    // Splits off all but the last cell at the NULs, and what is left is the last one. "a", NUL,
    // "bc" with two columns gives "a" and then "bc"; empty cells come out as empty views.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      const size_t sep = text.find('\0');
      cells.push_back(text.substr(0, sep));
      text.remove_prefix(sep == std::string_view::npos ? text.size() : sep + 1);
    }
    if (!names.empty()) cells.push_back(text);
  }

  std::vector<std::string> names;
  std::vector<size_t> widths;
  std::vector<bool> right;

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  struct Place {
    uint32_t block;
    uint32_t offset;
  };

  // A row is never split between blocks. One longer than kBlock gets a block of its own size, at
  // offset 0, so offsets stay small enough for 32 bits.
  void Keep(const std::string& row) {
    // Compares with the capacity, not the size, so that the append below never reallocates.
    if (blocks_.empty() || blocks_.back().size() + row.size() > blocks_.back().capacity()) {
      blocks_.emplace_back();
      blocks_.back().reserve(std::max(kBlock, row.size()));
    }
    std::string& block = blocks_.back();
    index_.push_back(Place{static_cast<uint32_t>(blocks_.size() - 1),
                           static_cast<uint32_t>(block.size())});
    block += row;
  }

  // A cell wider than max_width is cut to end in an ellipsis.
  std::string Cut(std::string text) const {
    if (o_.max_width == 0 || DisplayWidth(text) <= o_.max_width) return text;
    // One column is given up for the ellipsis: with max_width 10, at most 9 columns of text
    // remain.
    return FitWidth(text, o_.max_width - 1) + "\u2026";
  }

  const OutputOptions& o_;
  Cell cell_;
  bool begun_ = false;
  std::deque<std::string> blocks_;
  std::deque<Place> index_;
};

void Pad(std::ostream& out, std::string_view text, size_t width, bool right) {
  const size_t w = DisplayWidth(text);
  // Text wider than the column gets no fill; without the test the unsigned subtraction would wrap
  // to a huge count.
  const std::string fill(width > w ? width - w : 0, ' ');
  if (right)
    out << fill << text;
  else
    out << text << fill;
}

std::string AsIs(const std::string& text) { return text; }

void WriteTable(std::ostream& out, const Grid& g, const OutputOptions& o) {
  const size_t n = g.names.size();
  if (o.headers) {
    for (size_t i = 0; i < n; ++i) {
      if (i) out << " | ";
      // The last column is not padded on the right: no trailing blanks.
      if (i + 1 == n)
        out << g.names[i];
      else
        Pad(out, g.names[i], g.widths[i], false);
    }
    out << '\n';
    for (size_t i = 0; i < n; ++i) {
      // Three characters wide like " | ", so the crosses stand under the bars.
      if (i) out << "-+-";
      out << std::string(g.widths[i], '-');
    }
    out << '\n';
  }
  std::vector<std::string_view> cells;
  for (size_t r = 0; r < g.rows(); ++r) {
    g.Cells(r, cells);
    for (size_t i = 0; i < n; ++i) {
      if (i) out << " | ";
      // A right-aligned last column still goes through Pad, as its blanks come before the text.
      if (i + 1 == n && !g.right[i])
        out << cells[i];
      else
        Pad(out, cells[i], g.widths[i], g.right[i]);
    }
    out << '\n';
  }
  if (o.row_count) out << '(' << g.rows() << (g.rows() == 1 ? " row)" : " rows)") << '\n';
}

// A bare bar would end the cell in a markdown table, so each one gets a backslash. Grid measures
// the text after this, so the backslashes count in the width.
std::string MarkdownCell(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

void WriteMarkdown(std::ostream& out, const Grid& g, const OutputOptions& o) {
  const size_t n = g.names.size();
  // Writes one line of the table; `at` gives the text of column i, so header and rows share the
  // same padding.
  auto cells = [&](auto&& at) {
    out << '|';
    for (size_t i = 0; i < n; ++i) {
      out << ' ';
      Pad(out, at(i), std::max<size_t>(g.widths[i], 3), g.right[i]);
      out << " |";
    }
    out << '\n';
  };
  if (o.headers) {
    cells([&](size_t i) { return std::string_view(g.names[i]); });
    out << '|';
    for (size_t i = 0; i < n; ++i) {
      const size_t w = std::max<size_t>(g.widths[i], 3);
      // The colon that marks right alignment takes the place of one dash, keeping the rule as wide
      // as the cells: width 5 gives "----:". The minimum of 3 leaves at least two dashes beside
      // it.
      out << ' ' << std::string(w - (g.right[i] ? 1 : 0), '-') << (g.right[i] ? ":" : "")
          << " |";
    }
    out << '\n';
  }
  std::vector<std::string_view> row;
  for (size_t r = 0; r < g.rows(); ++r) {
    g.Cells(r, row);
    cells([&](size_t i) { return row[i]; });
  }
}

// Quotes a field only when it holds a comma, quote or line end, or starts or ends with a blank
// that a reader might trim. Quotes inside are doubled: a"b becomes "a""b". Empty text is returned
// unquoted.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos && !text.empty() && text.front() != ' ' &&
      text.back() != ' ')
    return text;
  if (text.empty()) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string CsvCell(const Variant& v, const FieldDef& f, const OutputOptions& o) {
  if (v.IsNull()) return CsvField(o.null_text.value_or(""));
  // Needs no CsvField, as the Base64 alphabet has no comma, quote, blank or line end.
  if (IsBlobValue(v, f.type)) return Base64(v.TextValue());
  return CsvField(Escaped(ValueText(v, f), true));
}

// Booleans, integers and doubles become native JSON values; other types are written as strings by
// ValueText. A null is JSON null, whatever null_text says.
nlohmann::ordered_json JsonCell(const Variant& v, const FieldDef& f) {
  if (v.IsNull()) return nullptr;
  if (IsBlobValue(v, f.type)) return Base64(v.TextValue());
  switch (v.Type()) {
    case VariantType::Boolean:
      return v.ToBool();
    case VariantType::Int32:
    case VariantType::Int64:
      return v.ToInt64();
    case VariantType::Double:
      return v.ToDouble();
    default:
      return ValueText(v, f);
  }
}

}  // namespace

std::string Printable(std::string_view text) { return Escaped(text, false); }

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    // A malformed byte counts as one column, and so does a character for which wcwidth has no
    // width. Combining characters count 0 and wide ones 2.
    if (!NextChar(text, i, cp)) {
      ++width;
      continue;
    }
    const int w = ::wcwidth(static_cast<wchar_t>(cp));
    width += w < 0 ? 1 : static_cast<size_t>(w);
  }
  return width;
}

// Returns the longest start of `text` that fits, never splitting a character. With 3 columns and
// two characters of width 2, the second would reach 4, so only the first is returned. Zero-width
// characters after the last one that fits are kept with it.
std::string FitWidth(std::string_view text, size_t columns) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    char32_t cp;
    int w = 1;
    if (NextChar(text, i, cp)) w = std::max(::wcwidth(static_cast<wchar_t>(cp)), 0);
    if (width + static_cast<size_t>(w) > columns) return std::string(text.substr(0, start));
    width += static_cast<size_t>(w);
  }
  return std::string(text);
}

// wcwidth follows LC_CTYPE, and a single-byte locale such as "C" knows no widths for non-ASCII
// characters. An environment that names no usable multibyte locale therefore falls back to
// C.UTF-8. The other locale categories are left alone, so number formatting does not change.
void UseUtf8CharacterType() {
  const char* name = std::setlocale(LC_CTYPE, "");
  if (!name || MB_CUR_MAX == 1) std::setlocale(LC_CTYPE, "C.UTF-8");
}

// When `fd` is closed, the error is recorded at once, so each Drain reports failure without
// writing. The number is then filled with /dev/null; otherwise the next file the process opens
// could receive it, and output meant for `fd` would land in that file.
DescriptorBuffer::DescriptorBuffer(int fd) : fd_(fd) {
  if (::fcntl(fd_, F_GETFD) < 0 && errno == EBADF) {
    error_ = EBADF;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // open may have returned `fd_` itself, as the lowest free number. It then already holds the
    // place and must not be closed.
    if (null >= 0 && null != fd_) {
      ::dup2(null, fd_);
      ::close(null);
    }
  }
  setp(buffer_, buffer_ + sizeof buffer_);
}

// A destructor cannot report a failed write, so a caller that needs the result must flush the
// stream before this. The descriptor is left open.
DescriptorBuffer::~DescriptorBuffer() { Drain(); }

// Writes out all pending bytes, going on after partial writes and interrupted calls. The first
// error sticks: later calls write nothing and return false.
bool DescriptorBuffer::Drain() {
  const char* p = pbase();
  const char* const end = pptr();
  // Empties the buffer before writing; `p` and `end` still mark the old contents. After a failure
  // the unwritten bytes are dropped, so they are not sent again.
  setp(buffer_, buffer_ + sizeof buffer_);
  while (error_ == 0 && p < end) {
    const ssize_t n = ::write(fd_, p, static_cast<size_t>(end - p));
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would loop forever if retried, so it is recorded as
    // EIO.
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      break;
    }
    p += n;
  }
  return error_ == 0;
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  // Drain has just emptied the buffer, so there is room for `c`. Called with eof, this is only a
  // flush, and not_eof turns the result into a success value.
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

// A flush of the stream ends here; -1 makes the stream set its badbit, which is how a write error
// reaches the code that prints.
int DescriptorBuffer::sync() { return Drain() ? 0 : -1; }

// Matches exact lowercase names; for any other text `format` is left unchanged.
bool ParseFormat(const std::string& text, Format& format) {
  if (text == "table")
    format = Format::kTable;
  else if (text == "csv")
    format = Format::kCsv;
  else if (text == "json")
    format = Format::kJson;
  else if (text == "line")
    format = Format::kLine;
  else if (text == "markdown")
    format = Format::kMarkdown;
  else
    return false;
  return true;
}

RowStreamWriter::RowStreamWriter(std::ostream& out, Format format, const OutputOptions& options)
    : out_(out), format_(format), options_(options) {}

// True for the forms that can write a record without having seen the later ones. Line output
// aligns only field names, which are known from the first batch.
bool RowStreamWriter::Streams(Format format) {
  return format == Format::kCsv || format == Format::kJson || format == Format::kLine;
}

// Runs once, from the first Batch, and writes what comes before the records. A first batch without
// records still produces the CSV header or the opening bracket.
void RowStreamWriter::Begin(const ClientDataSet& ds) {
  begun_ = true;
  const int32_t n = ds.FieldCount();
  switch (format_) {
    case Format::kCsv:
      if (options_.headers) {
        for (int32_t i = 0; i < n; ++i)
          out_ << (i ? "," : "") << CsvField(Escaped(ds.FieldDefAt(i).name, true));
        out_ << '\n';
      }
      break;
    case Format::kJson:
      out_ << '[';
      break;
    case Format::kLine:
      names_.assign(static_cast<size_t>(n), std::string());
      width_ = 0;
      for (int32_t i = 0; i < n; ++i) {
        names_[i] = Printable(ds.FieldDefAt(i).name);
        width_ = std::max(width_, DisplayWidth(names_[i]));
      }
      break;
    case Format::kTable:
    case Format::kMarkdown:
      break;
  }
}

// The separator goes before each record but the first, judged by `records_`, which runs on across
// batches. No record has to know whether another follows.
void RowStreamWriter::Batch(ClientDataSet& ds) {
  if (!begun_) Begin(ds);
  const int32_t n = ds.FieldCount();
  for (ds.First(); !ds.Eof(); ds.Next()) {
    switch (format_) {
      case Format::kCsv:
        for (int32_t i = 0; i < n; ++i)
          out_ << (i ? "," : "") << CsvCell(ds.Value(i), ds.FieldDefAt(i), options_);
        out_ << '\n';
        break;
      case Format::kJson: {
        // The ordered kind keeps the fields in column order; the plain json type would sort them
        // by name.
        nlohmann::ordered_json row = nlohmann::ordered_json::object();
        for (int32_t i = 0; i < n; ++i)
          row[ds.FieldDefAt(i).name] = JsonCell(ds.Value(i), ds.FieldDefAt(i));
        // `replace` puts U+FFFD in place of invalid UTF-8, where the default handler would throw
        // in the middle of the output.
        out_ << (records_ ? ",\n" : "\n")
             << row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        break;
      }
      case Format::kLine:
        if (records_) out_ << '\n';
        for (int32_t i = 0; i < n; ++i) {
          Pad(out_, names_[i], width_, true);
          out_ << " = " << TextCell(ds.Value(i), ds.FieldDefAt(i), options_) << '\n';
        }
        break;
      case Format::kTable:
      case Format::kMarkdown:
        break;
    }
    ++records_;
  }
}

// Call once after the last batch. With no batch the bracket was never opened, so "[]" is written
// whole; with batches but no records only "]" is missing; otherwise the bracket closes on its own
// line.
void RowStreamWriter::Finish() {
  if (format_ == Format::kJson) out_ << (!begun_ ? "[]\n" : records_ ? "\n]\n" : "]\n");
}

// ReadRows of `sql`, through the typed-parameter call only when there are values to bind,
// so that a statement without them still runs on a service of before typed parameters.
static void ReadRowsOf(const std::string& data, const std::string& sql, const Params& params,
                       const RowBatchHandler& on_batch, const RowReadOptions& read) {
  if (params.empty())
    ReadRows(data, sql, on_batch, read);
  else
    ReadRows(data, sql, params, on_batch, read);
}

void WriteRowsAsTheyArrive(std::ostream& out, Format format, const OutputOptions& options,
                           const std::string& data, const std::string& sql, const Params& params,
                           const RowReadOptions& read) {
  RowStreamWriter writer(out, format, options);
  ReadRowsOf(data, sql, params, [&](ClientDataSet& batch) {
    writer.Batch(batch);
    // Flushing after each batch shows rows as soon as they arrive and brings a write error to
    // light, so the value returned next reflects this batch.
    out.flush();
    return static_cast<bool>(out);
  }, read);
  writer.Finish();
}

void WriteAlignedAsRowsArrive(std::ostream& out, Format format, const OutputOptions& options,
                              const std::string& data, const std::string& sql,
                              const Params& params,
                              const std::function<void(int64_t)>& received,
                              const RowReadOptions& read) {
  // A local copy, because the grid keeps a reference to it and markdown changes it: a max_width of
  // 0 means cells are not cut.
  OutputOptions o = options;
  if (format == Format::kMarkdown) o.max_width = 0;
  Grid g(o, format == Format::kTable ? &AsIs : &MarkdownCell);
  ReadRowsOf(data, sql, params, [&](ClientDataSet& batch) {
    g.Add(batch);
    if (received) received(static_cast<int64_t>(g.rows()));
    return true;
  }, read);
  // Row counts are never negative, so -1 can mark the end of reading. It comes before any of the
  // table is written, which lets a progress display be cleared first.
  if (received) received(-1);
  if (format == Format::kTable)
    WriteTable(out, g, o);
  else
    WriteMarkdown(out, g, o);
}

// The same forms for a dataset already in memory, handled as a single batch, so its output follows
// the same rules as rows that arrive in parts.
void WriteDataset(std::ostream& out, ClientDataSet& dataset, Format format,
                  const OutputOptions& options) {
  switch (format) {
    case Format::kTable:
    case Format::kMarkdown: {
      OutputOptions o = options;
      if (format == Format::kMarkdown) o.max_width = 0;
      Grid g(o, format == Format::kTable ? &AsIs : &MarkdownCell);
      g.Add(dataset);
      if (format == Format::kTable)
        WriteTable(out, g, o);
      else
        WriteMarkdown(out, g, o);
      break;
    }
    case Format::kCsv:
    case Format::kJson:
    case Format::kLine: {
      RowStreamWriter writer(out, format, options);
      writer.Batch(dataset);
      writer.Finish();
      break;
    }
  }
}

void WriteList(std::ostream& out, const StringList& names) {
  for (const auto& name : names) out << name << '\n';
}

std::string Base64(const std::string& bytes) {
  // The macro gives the exact length with padding, 4 characters for each 3 bytes begun: 4 bytes
  // need 8 characters. The raw encoder writes the padding itself and adds no terminator, so the
  // string is filled exactly.
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  return out;
}

}  // namespace kdx::cli
