// The shell's .import FILE TABLE: a local CSV file into a table, all or nothing.
//
// The file is CSV with a header line: fields separated by ",", records ended by LF or
// CR LF, a field in double quotes may hold commas, line ends and doubled quotes (""), and
// the text is UTF-8 (a byte-order mark at its start is skipped). Blank lines are skipped.
//
// The header's names are the table's columns, matched with letter case ignored; columns
// the header leaves out get their defaults. Each field becomes an SQL literal typed by its
// column, as the database describes it (.describe): an integer or real column takes a
// number (blanks around it allowed) and gets it as a numeric literal; any other column
// gets the text as a string literal, which the database converts to the column's type.
// An empty field is NULL in a column that takes NULL; a quoted empty field ("") in a text
// column is the empty string; an unquoted one is the empty string only when the column
// is NOT NULL.
//
// The rows go in INSERT ... VALUES statements of up to 500 rows (or about 1 MiB of SQL),
// inside one transaction, committed after the last; any failure (a malformed line, a field
// that does not fit its column, the database refusing a row, Ctrl-C) rolls it back, so that
// nothing is imported.
#ifndef KDX_TOOLS_KDX_IMPORT_H_
#define KDX_TOOLS_KDX_IMPORT_H_

#include <cstdint>
#include <functional>
#include <istream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace kdx::cli {

// What is wrong with the file: the text names the line (and the column, for a field).
class ImportError : public std::runtime_error {
 public:
  ImportError(int line, const std::string& text)
      : std::runtime_error(text), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

struct CsvField {
  std::string text;
  bool quoted = false;
};

// Reads CSV records from `in` (see above); raises ImportError for a malformed record or
// text that is not UTF-8.
class CsvReader {
 public:
  explicit CsvReader(std::istream& in) : in_(in) {}
  // The next record into `fields`; false at the end of the input.
  bool Next(std::vector<CsvField>& fields);
  // The line the record read last began on (from 1).
  int line() const { return record_line_; }

 private:
  bool ReadLine();

  std::istream& in_;
  std::string text_;  // the physical line at hand, without its LF
  int line_ = 0;      // its number
  int record_line_ = 0;
};

// How a column takes its fields.
enum class ColumnKind { kText, kInteger, kReal };

struct ImportColumn {
  std::string name;
  ColumnKind kind = ColumnKind::kText;
  bool nullable = true;
  // An integer column's range (PostgreSQL's smallint and integer are narrower).
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
};

// The kind of a column of declared type `type`: on SQLite by its affinity (INT:
// integer; REAL, FLOA, DOUB: real; text otherwise), on PostgreSQL by its name.
ImportColumn ColumnOf(bool sqlite, const std::string& name, const std::string& type,
                      bool nullable);

// `field` as an SQL literal for `column`, or ImportError naming `line` and the column
// (`position` from 1).
std::string FieldLiteral(const CsvField& field, const ImportColumn& column, int line,
                         int position);

// `name` quoted as an SQL identifier.
std::string QuoteIdent(const std::string& name);

// Where an import stands: the rows sent so far, and the lines of the batch being sent
// (for a failure the database reports).
struct ImportState {
  int64_t rows = 0;
  int first_line = 0;
  int last_line = 0;
  bool sending = false;  // a batch is with the database
};

// Imports `file` into `table` on `data` (see above) and answers the rows imported; false
// (nothing sent) when there is no such table. `progress` is called with the rows read so far after every record.
// Raises ImportError for the file's faults (the caller names the file),
// kdx::FileException when it cannot be opened or read, and the library's exceptions.
bool ImportCsv(const std::string& data, const std::string& file, const std::string& table,
               ImportState& state, const std::function<void(int64_t)>& progress);

}  // namespace kdx::cli

#endif  // KDX_TOOLS_KDX_IMPORT_H_
