// Printing what the service answers: datasets as a table, CSV or JSON, and name lists.
// Output is plain text with no terminal codes, so that what goes to a pipe is stable.
#ifndef KDX_TOOLS_KDX_OUTPUT_H_
#define KDX_TOOLS_KDX_OUTPUT_H_

#include <ostream>
#include <string>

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

// One name per line.
void WriteList(std::ostream& out, const StringList& names);

// Standard base64 (with padding) of `bytes`.
std::string Base64(const std::string& bytes);

}  // namespace kdx::cli

#endif  // KDX_TOOLS_KDX_OUTPUT_H_
