#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nettle/base64.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

namespace kdx::cli {
namespace {

bool IsBlob(FieldType t) { return t == FieldType::Blob; }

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

// Display width of UTF-8 text: one column per code point (continuation bytes skipped).
size_t Width(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// A cell for the table form: one line, control characters shown as escapes.
std::string TableCell(const Variant& v, FieldType type) {
  if (v.IsNull()) return "NULL";
  if (IsBlob(type) || v.Type() == VariantType::Bytes)
    return std::to_string(v.TextValue().size()).insert(0, 1, '<') + " bytes>";
  return Printable(v.ToString());
}

void Pad(std::ostream& out, const std::string& text, size_t width, bool right) {
  const size_t w = Width(text);
  const std::string fill(width > w ? width - w : 0, ' ');
  if (right)
    out << fill << text;
  else
    out << text << fill;
}

void WriteTable(std::ostream& out, ClientDataSet& ds) {
  const int32_t n = ds.FieldCount();
  std::vector<size_t> widths(n);
  std::vector<bool> right(n);
  for (int32_t i = 0; i < n; ++i) {
    widths[i] = Width(ds.FieldDefAt(i).name);
    right[i] = IsNumeric(ds.FieldDefAt(i).type);
  }
  std::vector<std::vector<std::string>> rows;
  rows.reserve(static_cast<size_t>(std::max<int64_t>(ds.RecordCount(), 0)));
  for (ds.First(); !ds.Eof(); ds.Next()) {
    std::vector<std::string> row(n);
    for (int32_t i = 0; i < n; ++i) {
      row[i] = TableCell(ds.Value(i), ds.FieldDefAt(i).type);
      widths[i] = std::max(widths[i], Width(row[i]));
    }
    rows.push_back(std::move(row));
  }
  for (int32_t i = 0; i < n; ++i) {
    if (i) out << " | ";
    // The last column is not padded on the right: no trailing blanks.
    if (i + 1 == n)
      out << ds.FieldDefAt(i).name;
    else
      Pad(out, ds.FieldDefAt(i).name, widths[i], false);
  }
  out << '\n';
  for (int32_t i = 0; i < n; ++i) {
    if (i) out << "-+-";
    out << std::string(widths[i], '-');
  }
  out << '\n';
  for (const auto& row : rows) {
    for (int32_t i = 0; i < n; ++i) {
      if (i) out << " | ";
      if (i + 1 == n && !right[i])
        out << row[i];
      else
        Pad(out, row[i], widths[i], right[i]);
    }
    out << '\n';
  }
  out << '(' << rows.size() << (rows.size() == 1 ? " row)" : " rows)") << '\n';
}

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

std::string CsvCell(const Variant& v, FieldType type) {
  if (v.IsNull()) return "";
  if (IsBlob(type) || v.Type() == VariantType::Bytes) return Base64(v.TextValue());
  return CsvField(v.ToString());
}

void WriteCsv(std::ostream& out, ClientDataSet& ds) {
  const int32_t n = ds.FieldCount();
  for (int32_t i = 0; i < n; ++i) out << (i ? "," : "") << CsvField(ds.FieldDefAt(i).name);
  out << '\n';
  for (ds.First(); !ds.Eof(); ds.Next()) {
    for (int32_t i = 0; i < n; ++i)
      out << (i ? "," : "") << CsvCell(ds.Value(i), ds.FieldDefAt(i).type);
    out << '\n';
  }
}

nlohmann::ordered_json JsonCell(const Variant& v, FieldType type) {
  if (v.IsNull()) return nullptr;
  if (IsBlob(type) || v.Type() == VariantType::Bytes) return Base64(v.TextValue());
  switch (v.Type()) {
    case VariantType::Boolean:
      return v.ToBool();
    case VariantType::Int32:
    case VariantType::Int64:
      return v.ToInt64();
    case VariantType::Double:
      return v.ToDouble();
    default:
      return v.ToString();
  }
}

void WriteJson(std::ostream& out, ClientDataSet& ds) {
  const int32_t n = ds.FieldCount();
  bool first = true;
  out << '[';
  for (ds.First(); !ds.Eof(); ds.Next()) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    for (int32_t i = 0; i < n; ++i)
      row[ds.FieldDefAt(i).name] = JsonCell(ds.Value(i), ds.FieldDefAt(i).type);
    out << (first ? "\n" : ",\n")
        << row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    first = false;
  }
  out << (first ? "]\n" : "\n]\n");
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

DescriptorBuffer::DescriptorBuffer(int fd) : fd_(fd) {
  if (::fcntl(fd_, F_GETFD) < 0 && errno == EBADF) {
    error_ = EBADF;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && null != fd_) {
      ::dup2(null, fd_);
      ::close(null);
    }
  }
  setp(buffer_, buffer_ + sizeof buffer_);
}

DescriptorBuffer::~DescriptorBuffer() { Drain(); }

bool DescriptorBuffer::Drain() {
  const char* p = pbase();
  const char* const end = pptr();
  setp(buffer_, buffer_ + sizeof buffer_);
  while (error_ == 0 && p < end) {
    const ssize_t n = ::write(fd_, p, static_cast<size_t>(end - p));
    if (n < 0 && errno == EINTR) continue;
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
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int DescriptorBuffer::sync() { return Drain() ? 0 : -1; }

bool ParseFormat(const std::string& text, Format& format) {
  if (text == "table")
    format = Format::kTable;
  else if (text == "csv")
    format = Format::kCsv;
  else if (text == "json")
    format = Format::kJson;
  else
    return false;
  return true;
}

void WriteDataset(std::ostream& out, ClientDataSet& dataset, Format format) {
  switch (format) {
    case Format::kTable:
      WriteTable(out, dataset);
      break;
    case Format::kCsv:
      WriteCsv(out, dataset);
      break;
    case Format::kJson:
      WriteJson(out, dataset);
      break;
  }
}

void WriteList(std::ostream& out, const StringList& names) {
  for (const auto& name : names) out << name << '\n';
}

std::string Base64(const std::string& bytes) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  return out;
}

}  // namespace kdx::cli
