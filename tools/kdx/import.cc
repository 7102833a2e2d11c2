/*
 * Loads a CSV file into a table through multi-row INSERT statements. ImportCsv reads the table's
 * columns from the catalogue, matches the header line to them, then takes records from CsvReader
 * one at a time; FieldLiteral turns each field into SQL according to the kind ColumnOf gave its
 * column. Batches go out inside one transaction that is committed only after the last record, so
 * an error on any line leaves before Commit. ImportState is updated along the way and tells the
 * caller how far the work had come.
 */
#include "import.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>

#include "describe.h"
#include "kdx/KDXServiceIF.h"
#include "kdx/transaction.h"
#include "output.h"

namespace kdx::cli {
namespace {

// Whichever limit is reached first ends a batch. The size is tested after a row is added, so a
// statement can exceed 1 << 20 (1048576) bytes by part of its last row.
constexpr size_t kBatchRows = 500;
constexpr size_t kBatchBytes = 1 << 20;

// Where `text` stops being UTF-8 (or holds a NUL, which neither database takes in text);
// npos when all of it is. Written here because the check must name the line, and the
// output's decoder replaces what it cannot read instead of saying where.
size_t BadUtf8At(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    if (b == 0) return i;
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t cp, min;
    // The lead byte gives the length, its own payload bits, and min, the smallest code point that
    // needs that length. C3 A9 starts with cp = 3 and ends as 3 * 64 + 41 = 233 (U+00E9). A
    // continuation byte in lead position falls through to the last branch.
    if ((b & 0xE0) == 0xC0) len = 2, cp = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) len = 3, cp = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) len = 4, cp = b & 0x07, min = 0x10000;
    else return i;
    // A sequence cut off by the end of the text is reported at its lead byte; without this test
    // the loop below would read too far.
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past the end of Unicode, and
    // surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string::npos;
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string TrimBlanks(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Empty text is refused, so a sign with nothing after it is not an integer.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// A decimal number as both databases read one: digits with an optional fraction (or a
// fraction alone) and an optional exponent; the sign is taken off before.
bool IsDecimal(std::string_view s) {
  // Without an exponent e is npos and substr takes the whole text. "1.5e-3" splits into "1.5" and
  // "3"; "5." and ".5" pass, while ".", "1e" and "1.2.3" fail, the last because "2.3" is not all
  // digits.
  const size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exponent = s.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-'))
      exponent.remove_prefix(1);
    if (!AllDigits(exponent)) return false;
  }
  const size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return AllDigits(mantissa);
  const std::string_view whole = mantissa.substr(0, dot), fraction = mantissa.substr(dot + 1);
  return (whole.empty() || AllDigits(whole)) && (fraction.empty() || AllDigits(fraction)) &&
         !(whole.empty() && fraction.empty());
}

std::string Quoted(const std::string& text) {
  // The text of a field in an error, cut short and made safe for the terminal.
  constexpr size_t kShown = 40;
  std::string shown = text.size() > kShown ? text.substr(0, kShown) + "..." : text;
  return "\"" + Printable(shown) + "\"";
}

}  // namespace

bool CsvReader::ReadLine() {
  // getline fails both at the end of the file and on a read error; bad() tells them apart, so a
  // failing disk is not taken for a complete file.
  if (!std::getline(in_, text_)) {
    if (in_.bad()) throw FileException(std::string("Cannot read the file: ") + std::strerror(errno));
    return false;
  }
  ++line_;
  // A byte order mark left in place would become part of the first column's name, or make a quote
  // after it look like one inside an unquoted field.
  if (line_ == 1 && text_.compare(0, 3, "\xEF\xBB\xBF") == 0) text_.erase(0, 3);
  if (const size_t at = BadUtf8At(text_); at != std::string::npos) {
    throw ImportError(line_, text_[at] == '\0'
                                 ? "a NUL character (byte " + std::to_string(at + 1) + ")"
                                 : "text that is not UTF-8 (byte " + std::to_string(at + 1) + ")");
  }
  return true;
}

// Reads one record, which may span several lines when a quoted field holds line ends. False means
// that the file ended before another record began; malformed input throws instead.
bool CsvReader::Next(std::vector<CsvField>& fields) {
  fields.clear();
  enum class State { kStart, kUnquoted, kQuoted, kQuoteInQuoted };
  // Blank lines between records are skipped.
  do {
    if (!ReadLine()) return false;
  } while (text_.empty() || text_ == "\r");
  // Taken after the blank lines are skipped. line_ moves on as a quoted field continues, while
  // record_line_ stays at the record's first line.
  record_line_ = line_;
  State state = State::kStart;
  CsvField field;
  int quote_line = 0;  // where the open quoted field began
  for (;;) {
    const size_t n = text_.size();
    for (size_t i = 0; i < n; ++i) {
      const char c = text_[i];
      // A CR is part of the line end when it ends the line outside quotes.
      const bool line_end = c == '\r' && i + 1 == n;
      switch (state) {
        case State::kStart:
          if (c == '"') {
            // Remembered because FieldLiteral treats "" in quotes differently from nothing between
            // two commas.
            field.quoted = true;
            quote_line = line_;
            state = State::kQuoted;
          } else if (c == ',') {
            fields.push_back(std::move(field));
            // The moved-from field is replaced so that neither its text nor its quoted flag
            // carries over to the next one.
            field = {};
          } else if (!line_end) {
            field.text += c;
            state = State::kUnquoted;
          }
          break;
        case State::kUnquoted:
          if (c == ',') {
            fields.push_back(std::move(field));
            field = {};
            state = State::kStart;
          } else if (c == '"') {
            throw ImportError(line_, "a quote inside an unquoted field (field " +
                                         std::to_string(fields.size() + 1) +
                                         "); quote the whole field and double the quote");
          } else if (!line_end) {
            field.text += c;
          }
          break;
        case State::kQuoted:
          if (c == '"') state = State::kQuoteInQuoted;
          else field.text += c;
          break;
        // A quote inside quotes is ambiguous until the next character: another quote means a
        // literal one, a comma or line end closes the field. So "a""b" in the file yields a"b.
        case State::kQuoteInQuoted:
          if (c == '"') {
            field.text += '"';
            state = State::kQuoted;
          } else if (c == ',') {
            fields.push_back(std::move(field));
            field = {};
            state = State::kStart;
          } else if (!line_end) {
            throw ImportError(line_, "text after the closing quote of field " +
                                         std::to_string(fields.size() + 1));
          }
          break;
      }
    }
    // In the other states the line end finishes the record. After a final comma the state is
    // kStart, so the push below adds an empty last field: "a,b," has three.
    if (state != State::kQuoted) break;
    // A line end inside quotes belongs to the field (a CR before it was kept already).
    field.text += '\n';
    // Calls ReadLine directly, so a blank line inside quotes is kept as part of the field. The
    // error names the line of the opening quote, not the end of the file.
    if (!ReadLine())
      throw ImportError(quote_line, "a quoted field (field " +
                                        std::to_string(fields.size() + 1) +
                                        ") is not closed before the end of the file");
  }
  fields.push_back(std::move(field));
  return true;
}

ImportColumn ColumnOf(bool sqlite, const std::string& name, const std::string& type,
                      bool nullable) {
  ImportColumn c;
  c.name = name;
  c.nullable = nullable;
  std::string t = type;
  for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The order decides when several words match: "floating point" contains "int" and so counts as
  // integer. A type that matches none, such as "blob", keeps ImportColumn's default kind.
  if (sqlite) {
    // SQLite's affinity rules, in their order.
    if (t.find("int") != std::string::npos) c.kind = ColumnKind::kInteger;
    else if (t.find("char") != std::string::npos || t.find("clob") != std::string::npos ||
             t.find("text") != std::string::npos)
      c.kind = ColumnKind::kText;
    else if (t.find("real") != std::string::npos || t.find("floa") != std::string::npos ||
             t.find("doub") != std::string::npos)
      c.kind = ColumnKind::kReal;
    return c;
  }
  // These are the spellings format_type produces, so int2 arrives as "smallint". numeric is
  // matched by its beginning because it may carry a precision, as in "numeric(10,2)". bigint
  // leaves min and max at their defaults.
  if (t == "smallint") {
    c.kind = ColumnKind::kInteger, c.min = -32768, c.max = 32767;
  } else if (t == "integer") {
    c.kind = ColumnKind::kInteger, c.min = std::numeric_limits<int32_t>::min(),
    c.max = std::numeric_limits<int32_t>::max();
  } else if (t == "bigint") {
    c.kind = ColumnKind::kInteger;
  } else if (t == "real" || t == "double precision" || t.rfind("numeric", 0) == 0) {
    c.kind = ColumnKind::kReal;
  }
  return c;
}

// Doubles inner double quotes, and the quoting keeps letter case and lets a keyword serve as a
// name.
std::string QuoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string FieldLiteral(const CsvField& field, const ImportColumn& column, int line,
                         int position) {
  // Returns the error instead of throwing it, so that each use reads `throw fail(...)`. The
  // position counts from 1.
  auto fail = [&](const std::string& what) -> ImportError {
    return ImportError(line, "column " + std::to_string(position) + " (" +
                                 Printable(column.name) + "): " + what);
  };
  // Text keeps its blanks. Only an unquoted empty field becomes NULL, and only where the column
  // allows it; a quoted one is the empty string. For the other kinds quoting makes no difference,
  // and blank text is NULL or an error.
  if (column.kind == ColumnKind::kText) {
    if (field.text.empty() && !field.quoted && column.nullable) return "NULL";
    return SqlLiteral(field.text);
  }
  const std::string text = TrimBlanks(field.text);
  if (text.empty()) {
    if (column.nullable) return "NULL";
    throw fail("an empty field, and the column takes no NULL");
  }
  std::string_view digits = text;
  // text is not empty here, so digits[0] exists. One sign is removed; "+-5" leaves "-5", which
  // then fails the digit check.
  const bool negative = digits[0] == '-';
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (column.kind == ColumnKind::kInteger) {
    if (!AllDigits(digits)) throw fail(Quoted(field.text) + " is not an integer");
    int64_t v = 0;
    // The sign is put back for the range check: from_chars reads "-" but not "+".
    std::string signed_text = negative ? "-" : "";
    signed_text += digits;
    // A value beyond 64 bits is reported in r.ec, and the column's own limits are tested after
    // that. Parsing with the sign lets the lowest int64_t through, whose magnitude alone would
    // overflow. The literal is written from v, so "+007" becomes 7.
    const auto r = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
    if (r.ec != std::errc() || v < column.min || v > column.max)
      throw fail(Quoted(field.text) + " is out of the column's range (" +
                 std::to_string(column.min) + " to " + std::to_string(column.max) + ")");
    return std::to_string(v);
  }
  if (!IsDecimal(digits)) throw fail(Quoted(field.text) + " is not a number");
  std::string text = negative ? "-" : "";
  text += digits;
  return text;
}

// False means only that the table does not exist; problems with the file or the database throw.
// progress is called after every record with the rows sent plus those waiting, none of them
// committed yet.
bool ImportCsv(const std::string& data, const std::string& file, const std::string& table,
               ImportState& state, const std::function<void(int64_t)>& progress) {
  // Binary mode leaves each CR in place for CsvReader, which drops it at a line end but keeps it
  // inside quotes.
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw FileException("Cannot open \"" + Printable(file) + "\". " + std::strerror(errno));

  // The table's columns, as .describe shows them.
  const Backend backend = DetectBackend(data);
  const bool sqlite = backend == Backend::kSqlite;
  std::vector<ImportColumn> columns;
  {
    ClientDataSet ds;
    try {
      GetDataset(data, ColumnsSql(backend, table), ds);
    } catch (const Exception& e) {
      // A statement that yields no columns: there is no such table.
      if (std::strcmp(e.what(), "Cannot create a dataset without field definitions") != 0)
        throw;
      return false;
    }
    for (ds.First(); !ds.Eof(); ds.Next())
      columns.push_back(ColumnOf(sqlite, ds.Value(0).ToString(),
                                 ds.Value(1).IsNull() ? "" : ds.Value(1).ToString(),
                                 ds.Value(2).ToString() == "yes"));
  }
  if (columns.empty()) return false;
  // The name the INSERT uses: on PostgreSQL the table the catalogue found, as it spells
  // it (schema and quotes where needed); SQLite's names ignore letter case.
  const std::string target =
      sqlite ? QuoteIdent(table)
             : GetValueFromSQL(data, "SELECT to_regclass(" + SqlLiteral(table) + ")::text")
                   .ToString();

  CsvReader reader(in);
  std::vector<CsvField> fields;
  if (!reader.Next(fields)) throw ImportError(1, "the file is empty: a header line is needed");
  // order[i] is the column that field i goes to; the header may list columns in any order and
  // leave some out. The pointers lead into `columns`, which must not grow from here on.
  std::vector<const ImportColumn*> order;
  std::string head = "INSERT INTO " + target + " (";
  for (const CsvField& f : fields) {
    const std::string name = TrimBlanks(f.text);
    auto it = std::find_if(columns.begin(), columns.end(),
                           [&](const ImportColumn& c) { return SameName(c.name, name); });
    if (it == columns.end()) {
      std::string known;
      for (const ImportColumn& c : columns) known += (known.empty() ? "" : ", ") + c.name;
      throw ImportError(reader.line(), "unknown column " + Quoted(name) + " in the header; " +
                                           Printable(table) + "'s columns are " +
                                           Printable(known));
    }
    // Compares columns, not spellings, so "Id" and "ID" count as the same one.
    if (std::find(order.begin(), order.end(), &*it) != order.end())
      throw ImportError(reader.line(), "the header names " + Quoted(name) + " twice");
    // Uses the catalogue's spelling, because a quoted name is case-sensitive on PostgreSQL: a
    // header of "ID" must still write "id".
    head += (order.empty() ? "" : ", ") + QuoteIdent(it->name);
    order.push_back(&*it);
  }
  head += ") VALUES\n";

  Transaction tx = BeginTransaction(data);
  std::string sql;
  size_t batch = 0;
  auto send = [&] {
    // Stays true when ExecSQL throws, which tells the caller that the database refused the rows
    // from first_line to last_line, not that the file was malformed. rows grows only after the
    // statement succeeded.
    state.sending = true;
    tx.ExecSQL(sql);
    state.sending = false;
    state.rows += static_cast<int64_t>(batch);
    sql.clear();
    batch = 0;
  };
  while (reader.Next(fields)) {
    const int line = reader.line();
    // A short record is refused rather than padded, since the missing field might be any of them.
    if (fields.size() != order.size())
      throw ImportError(line, std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") +
                                  ", where the header has " + std::to_string(order.size()));
    if (batch == 0) {
      sql = head;
      state.first_line = line;
    } else {
      sql += ",\n";
    }
    sql += '(';
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) sql += ", ";
      sql += FieldLiteral(fields[i], *order[i], line, static_cast<int>(i + 1));
    }
    sql += ')';
    state.last_line = line;
    // With small rows, 1200 records go out as 500, 500 and, after the loop, 200. send() empties
    // the batch, so the sum reported next does not count a row twice.
    if (++batch == kBatchRows || sql.size() >= kBatchBytes) send();
    progress(state.rows + static_cast<int64_t>(batch));
  }
  // A file with only a header sends nothing and still returns true.
  if (batch) send();
  tx.Commit();
  return true;
}

}  // namespace kdx::cli
