/*
 * Turns typed values into bytes and back for the wire format. Writing appends to the caller's
 * string; variable-length values go out as a 32-bit count followed by their contents. Reading
 * moves one position through the input: the length is checked before the bytes are taken, and a
 * value found invalid after being read gives its bytes back, so that the reported offset is where
 * it starts. The two halves mirror each other, so a change to one encoding has to be made in both.
 */
#include "wire/codec.h"

#include <limits>

#include "kdx/exception.h"

namespace kdx::wire {

// Throws before anything is written. Without the limit a size of 3,000,000,000 would be cast to
// -1,294,967,296, which the reader rejects as negative.
void Writer::Count(size_t count) {
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw Exception("Value too large for the wire: " + std::to_string(count) + " elements");
  Int32(static_cast<int32_t>(count));
}

void Writer::String(std::string_view v) {
  Count(v.size());
  out_.append(v);
}

// The count is in UTF-16 code units, not bytes, and the low byte goes first: u"ab" becomes 02 00
// 00 00 61 00 62 00.
void Writer::WideString(std::u16string_view v) {
  Count(v.size());
  size_t at = out_.size();
  out_.resize(at + 2 * v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    out_[at + 2 * i] = static_cast<char>(v[i] & 0xFF);
    out_[at + 2 * i + 1] = static_cast<char>(v[i] >> 8);
  }
}

// Null is the single byte 0, while a present but empty value is the byte 1 and a zero count, so
// the two stay distinct.
void Writer::Binary(const wire::Binary& v) {
  Presence(v.has_value());
  if (v) String(*v);
}

// The enumerator's number is itself the type byte, so renumbering VariantType changes the format.
// Empty and Null have no payload.
void Writer::Variant(const kdx::Variant& v) {
  Byte(static_cast<uint8_t>(v.Type()));
  switch (v.Type()) {
    case VariantType::Empty:
    case VariantType::Null: break;
    case VariantType::Boolean: Boolean(v.Int64Value() != 0); break;
    case VariantType::Int32: Int32(static_cast<int32_t>(v.Int64Value())); break;
    case VariantType::Int64:
    case VariantType::Currency:
    case VariantType::DateTime: Int64(v.Int64Value()); break;
    case VariantType::Double: Double(v.DoubleValue()); break;
    case VariantType::String:
    case VariantType::Bytes:
    case VariantType::Decimal: String(v.TextValue()); break;
    case VariantType::WideString: WideString(v.WideValue()); break;
  }
}

void Reader::Fail(const std::string& what, const std::string& problem) const {
  throw DecodeException("Malformed data: " + what + " " + problem + " at offset " +
                        std::to_string(pos_));
}

uint8_t Reader::Byte(const char* what) {
  Need(1, what);
  return static_cast<uint8_t>(in_[pos_++]);
}

double Reader::Double(const char* what) {
  uint64_t bits = Fixed<uint64_t>(what);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

bool Reader::Boolean(const char* what) {
  uint8_t b = Byte(what);
  if (b > 1) {
    // Step back so that Fail reports the offset of the bad byte, not the one after it.
    --pos_;
    Fail(what, "has invalid byte " + std::to_string(b));
  }
  return b == 1;
}

size_t Reader::Count(size_t min_element_size, const char* what) {
  int32_t c = Int32(what);
  if (c < 0) {
    pos_ -= 4;
    Fail(what, "is negative (" + std::to_string(c) + ")");
  }
  size_t count = static_cast<size_t>(c);
  // Dividing avoids an overflow that multiplying the count could cause. With 10 bytes left and
  // 2-byte elements, 10 / 2 = 5, so a count of 6 fails.
  if (min_element_size != 0 && count > remaining() / min_element_size) {
    pos_ -= 4;
    // The position is back before the count, so remaining() includes its 4 bytes again; they are
    // subtracted to report only what follows it.
    Fail(what, "of " + std::to_string(c) + " exceeds the remaining " + std::to_string(remaining() - 4) +
                   " bytes");
  }
  return count;
}

std::string_view Reader::Raw(size_t n, const char* what) {
  Need(n, what);
  std::string_view v = in_.substr(pos_, n);
  pos_ += n;
  return v;
}

std::string_view Reader::StringView(const char* what) {
  size_t c = Count(1, what);
  return Raw(c, what);
}

std::string Reader::String(const char* what) { return std::string(StringView(what)); }

std::u16string Reader::WideString(const char* what) {
  size_t c = Count(2, what);
  std::string_view raw = Raw(2 * c, what);
  std::u16string out(c, u'\0');
  for (size_t i = 0; i < c; ++i)
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                   (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
  return out;
}

bool Reader::Presence(const char* what) {
  uint8_t b = Byte(what);
  if (b > 1) {
    --pos_;
    Fail(what, "has invalid byte " + std::to_string(b));
  }
  return b == 1;
}

wire::Binary Reader::Binary(const char* what) {
  if (!Presence(what)) return std::nullopt;
  return String(what);
}

kdx::Variant Reader::Variant(const char* what) {
  uint8_t t = Byte(what);
  switch (static_cast<VariantType>(t)) {
    case VariantType::Empty: return kdx::Variant();
    case VariantType::Null: return kdx::Variant::Null();
    case VariantType::Boolean: return kdx::Variant(Boolean(what));
    case VariantType::Int32: return kdx::Variant(Int32(what));
    case VariantType::Int64: return kdx::Variant(Int64(what));
    case VariantType::Double: return kdx::Variant(Double(what));
    case VariantType::Currency: return kdx::Variant::Currency(Int64(what));
    case VariantType::DateTime: return kdx::Variant::DateTime(Int64(what));
    case VariantType::String: return kdx::Variant(String(what));
    case VariantType::WideString: return kdx::Variant(WideString(what));
    case VariantType::Bytes: return kdx::Variant::Bytes(String(what));
    case VariantType::Decimal: return kdx::Variant::Decimal(String(what));
  }
  // Reached only when the type byte matched no case, since each case returns.
  --pos_;
  Fail(what, "has unknown type byte " + std::to_string(t));
}

void Reader::ExpectEnd(const char* what) {
  if (!AtEnd()) Fail(what, "has " + std::to_string(remaining()) + " trailing bytes");
}

}  // namespace kdx::wire
