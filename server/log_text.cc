/*
 * Escapes and shortens text in one pass, checking the room for each byte's output before adding
 * it.
 */
#include "server/log_text.h"

#include <algorithm>

namespace kdx::server {

std::string LogText(std::string_view text, size_t max_chars) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), max_chars) + 3);
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    const bool plain = ch >= 0x20 && ch < 0x7f;
    // With max_chars 4, "abc" and a newline stop at 3, as the escape needs 4 more: "abc...".
    if (out.size() + (plain ? 1 : 4) > max_chars) break;
    if (plain) {
      out += static_cast<char>(ch);
    } else {
      out += "\\x";
      out += kHex[ch >> 4];
      out += kHex[ch & 0xf];
    }
  }
  if (i < text.size()) out += "...";
  return out;
}

}  // namespace kdx::server
