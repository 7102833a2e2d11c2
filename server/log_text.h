// Text that came with a request, fit for one line of the log. A name or value a client sent
// (interface, method, data name, table and field names, SQL) and every error text that may
// quote one goes through LogText before it reaches a log line, at every level, so that a
// client can neither break a line into two (a forged second line) nor make one long.
#ifndef KDX_SERVER_LOG_TEXT_H_
#define KDX_SERVER_LOG_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kdx::server {

// Characters of a name shown in a log line.
inline constexpr size_t kLogNameChars = 64;
// Characters of an error text shown in a log line (the service's words around a quoted name).
inline constexpr size_t kLogErrorChars = 240;

// `text` with every byte outside printable ASCII written as \xNN (so that no byte of the
// text can end the line or colour a terminal), cut to at most `max_chars` characters (an
// escape is never split) and then followed by "..." when cut. What it answers is printable
// ASCII, so an error text that quotes an escaped name is shown as it is when it goes
// through LogText again.
std::string LogText(std::string_view text, size_t max_chars = kLogNameChars);

}  // namespace kdx::server

#endif  // KDX_SERVER_LOG_TEXT_H_
