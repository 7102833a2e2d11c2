// UTF-8 <-> UTF-16 conversion. Written by hand: the standard's codecvt facets are
// deprecated and iconv stops at the first ill-formed unit, while callers here need a
// lossless conversion that replaces each ill-formed unit with U+FFFD and goes on.
#ifndef KDX_BASE_UTF_H_
#define KDX_BASE_UTF_H_

#include <string>
#include <string_view>

namespace kdx::base {

// Unpaired surrogates become U+FFFD; everything else converts losslessly.
std::string Utf16ToUtf8(std::u16string_view text);
// Ill-formed UTF-8 sequences become U+FFFD, one per maximal ill-formed subpart.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace kdx::base

#endif  // KDX_BASE_UTF_H_
