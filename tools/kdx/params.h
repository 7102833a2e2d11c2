// Typed parameter values as kdx takes them on its command line (--param) and in the shell
// (.bind): "TYPE:TEXT" or "null", parsed into kdx::Variant before anything is sent.
#ifndef KDX_TOOLS_KDX_PARAMS_H_
#define KDX_TOOLS_KDX_PARAMS_H_

#include <stdexcept>
#include <string>
#include <vector>

#include "kdx/variant.h"

namespace kdx::cli {

// A value that does not parse; the text names it and says what was expected.
struct ParamError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// One value:
//   null              Null
//   int:N             Int64 (decimal, optional sign)
//   real:X            Double
//   text:T            String T (any text, colons included)
//   bool:B            Boolean: true/false, t/f, yes/no, on/off, 1/0 (letter case ignored)
//   date:YYYY-MM-DD   DateTime at midnight
//   datetime:YYYY-MM-DD[ HH:MM:SS[.ffffff]]   DateTime (a 'T' may stand for the blank)
//   decimal:D         Decimal, [+-]digits[.digits]
//   hex:HH...         Bytes, two hex digits a byte
// Anything else, "a:b" or "Int:5" included, is the String it reads as. Throws ParamError.
Variant ParseParam(const std::string& text);

// The words of a .bind line after the command: split at blanks; '...' keeps its text as it
// is, "..." and a bare word take \ before any character as that character. Throws
// ParamError for an unclosed quote.
std::vector<std::string> SplitWords(const std::string& line);

}  // namespace kdx::cli

#endif  // KDX_TOOLS_KDX_PARAMS_H_
