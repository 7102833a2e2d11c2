// Printing what the service answers: datasets as a table, CSV or JSON, and name lists.
// Output is plain text with no terminal codes, so that what goes to a pipe is stable.
#ifndef KDX_TOOLS_KDX_OUTPUT_H_
#define KDX_TOOLS_KDX_OUTPUT_H_

#include <functional>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "kdx/KDXServiceIF.h"
#include "kdx/row_reader.h"

namespace kdx::cli {

enum class Format { kTable, kCsv, kJson, kLine, kMarkdown };

// Parses "table", "csv", "json", "line" or "markdown"; false for anything else.
bool ParseFormat(const std::string& text, Format& format);

// What the shell's .headers and .nullvalue change.
struct OutputOptions {
  bool headers = true;                  // table, csv, markdown: the header line(s)
  std::optional<std::string> null_text;  // unset: "NULL" (table, line, markdown), "" (csv)
  bool row_count = true;                // table: the "(N rows)" line
  // table: cells wider than this many columns are cut and end in "…" (0: never).
  size_t max_width = 0;
};

// Writes every record of `dataset` (from the first; the cursor is left at the end).
// Booleans are true/false in every form.
//   table:    a header, a rule, one line per record aligned by display width (a wide
//             character takes two columns), "NULL" for a null cell, "<N bytes>" for a
//             blob, text through Printable(), then "(N rows)".
//   csv:      RFC 4180: a header line, one line per record, "\n" line ends; null is an
//             empty field; blobs are base64. Line ends and tabs stay (quoted); other
//             control characters and invalid UTF-8 are escaped as in Printable().
//   json:     an array with one object per record on its own line; numbers and booleans
//             typed, Currency and Decimal as exact strings, DateTime as text, blobs base64,
//             null as null. Invalid UTF-8 is replaced by U+FFFD.
//   line:     "name = value" per column, a blank line between records (sqlite3's .mode line).
//   markdown: a GitHub table; "|" in a cell is written "\|".
void WriteDataset(std::ostream& out, ClientDataSet& dataset, Format format,
                  const OutputOptions& options = {});

// The forms whose rows need no look at later rows (csv, json, line), written a batch at a
// time as rows arrive: the header (csv) or the opening bracket (json) with the first
// batch, each record as WriteDataset writes it, and Finish() ends the output (json's
// closing bracket). The result equals WriteDataset's for the same rows in one dataset.
class RowStreamWriter {
 public:
  RowStreamWriter(std::ostream& out, Format format, const OutputOptions& options = {});
  // csv, json and line.
  static bool Streams(Format format);
  // Writes every record of `batch` (from the first; the cursor is left at the end). Every
  // batch has the same fields.
  void Batch(ClientDataSet& batch);
  void Finish();
  int64_t records() const { return records_; }

 private:
  void Begin(const ClientDataSet& ds);

  std::ostream& out_;
  Format format_;
  OutputOptions options_;
  bool begun_ = false;
  int64_t records_ = 0;
  std::vector<std::string> names_;  // line: the padded names
  size_t width_ = 0;
};

// Runs `sql` on `data` (with `params` bound, when there are any) through ReadRows and writes its rows in `format` (one that
// RowStreamWriter::Streams) as they arrive, flushing `out` after each batch, so that a
// reader sees rows before the answer ends. Output that can no longer be written stops the
// read. Raises what ReadRows raises.
void WriteRowsAsTheyArrive(std::ostream& out, Format format, const OutputOptions& options,
                           const std::string& data, const std::string& sql, const Params& params,
                           const RowReadOptions& read = {});

// The table and markdown forms of `sql`'s rows (`params` bound), read through ReadRows: each batch is made
// into the text of its cells at once and dropped, so that what is held until the columns
// can be aligned is that text alone. `received` (when set) is told the number of rows so
// far after each batch, and -1 once every row is in, before anything is written. Raises
// what ReadRows raises.
void WriteAlignedAsRowsArrive(std::ostream& out, Format format, const OutputOptions& options,
                              const std::string& data, const std::string& sql,
                              const Params& params,
                              const std::function<void(int64_t)>& received = {},
                              const RowReadOptions& read = {});

// `text` on one line that cannot steer a terminal: CR, LF and tab as \r, \n, \t; other
// C0 bytes and DEL as \xNN; C1 controls (U+0080..U+009F) as \u0080..\u009f; bytes that
// are not UTF-8 as \xNN. Other characters pass unchanged.
std::string Printable(std::string_view text);

// Columns `text` (UTF-8) takes on a terminal: wcwidth() of each character (a wide CJK
// character 2, a combining mark 0), 1 for a byte that is not UTF-8.
size_t DisplayWidth(std::string_view text);

// `text` cut to at most `columns` display columns (whole characters).
std::string FitWidth(std::string_view text, size_t columns);

// Makes wcwidth() answer for UTF-8: the environment's character type when it is UTF-8,
// else C.UTF-8. Called once at start.
void UseUtf8CharacterType();

// A stream buffer that writes to a file descriptor and keeps the first write error; after
// it, output is dropped and every write fails. A descriptor that is not open counts as
// the error EBADF, and /dev/null takes its number so that no file opened later gets the
// output. The destructor flushes.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd);
  ~DescriptorBuffer() override;
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;
  // errno of the first failed write; 0 when none failed.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool Drain();
  int fd_;
  int error_ = 0;
  char buffer_[1 << 16];
};

// One name per line.
void WriteList(std::ostream& out, const StringList& names);

// Standard base64 (with padding) of `bytes`.
std::string Base64(const std::string& bytes);

}  // namespace kdx::cli

#endif  // KDX_TOOLS_KDX_OUTPUT_H_
