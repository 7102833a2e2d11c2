// Printing what the service answers: datasets as a table, CSV or JSON, and name lists.
// Output is plain text with no terminal codes, so that what goes to a pipe is stable.
#ifndef KDX_TOOLS_KDX_OUTPUT_H_
#define KDX_TOOLS_KDX_OUTPUT_H_

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "kdx/KDXServiceIF.h"

namespace kdx::cli {

enum class Format { kTable, kCsv, kJson };

// Parses "table", "csv" or "json"; false for anything else.
bool ParseFormat(const std::string& text, Format& format);

// Writes every record of `dataset` (from the first; the cursor is left at the end).
//   table: a header, a rule, one line per record ("NULL" for a null cell, "<N bytes>" for
//          a blob, control characters escaped), then "(N rows)".
//   csv:   RFC 4180: a header line, one line per record, CRLF-free ("\n" line ends);
//          null is an empty field; blobs are base64.
//   json:  an array with one object per record on its own line; numbers and booleans
//          typed, Currency and Decimal as exact strings, DateTime as text, blobs base64,
//          null as null. Invalid UTF-8 is replaced by U+FFFD.
void WriteDataset(std::ostream& out, ClientDataSet& dataset, Format format);

// `text` on one line with no control characters: CR, LF and tab as \r, \n, \t, other
// bytes below 0x20 and DEL as \xNN. Other bytes (UTF-8 included) pass unchanged.
std::string Printable(std::string_view text);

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
