// Comparing names (fields, parameters, registered types) without regard to ASCII letter
// case, as the contract and the fetch paths look names up.
#ifndef KDX_BASE_NAMES_H_
#define KDX_BASE_NAMES_H_

#include <algorithm>
#include <string_view>

namespace kdx::base {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

constexpr bool NameLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return AsciiLower(x) < AsciiLower(y); });
}

// NameLess as a transparent ordering, for maps keyed by name and looked up by view.
struct NameOrder {
  using is_transparent = void;
  constexpr bool operator()(std::string_view a, std::string_view b) const { return NameLess(a, b); }
};

}  // namespace kdx::base

#endif  // KDX_BASE_NAMES_H_
