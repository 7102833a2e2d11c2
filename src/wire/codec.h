// Value codec of the KDX wire format (docs/wire-format.md, "Values"): little-endian
// integers, 8-bit and UTF-16 strings, nullable binaries, presence markers, counts and
// Variants. Pure functions on bytes.
//
// Reader treats its input as untrusted: every count is checked against the bytes that
// remain before anything is allocated, and any violation throws kdx::DecodeException
// naming what was being read and the offset. A Reader never reads past its input.
#ifndef KDX_WIRE_CODEC_H_
#define KDX_WIRE_CODEC_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kdx/variant.h"

namespace kdx::wire {

// Nullable byte stream (the contract's Binary): nullopt is the null object.
using Binary = std::optional<std::string>;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void Int32(int32_t v) { Fixed(static_cast<uint32_t>(v)); }
  void UInt32(uint32_t v) { Fixed(v); }
  void Int64(int64_t v) { Fixed(static_cast<uint64_t>(v)); }
  void Double(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Fixed(bits);
  }
  void Boolean(bool v) { Byte(v ? 1 : 0); }
  // Throws kdx::Exception when the text is longer than a count can say (2^31 - 1).
  void String(std::string_view v);
  void WideString(std::u16string_view v);
  void Binary(const wire::Binary& v);
  void Presence(bool present) { Byte(present ? 1 : 0); }
  void Count(size_t count);
  void Variant(const kdx::Variant& v);
  void Raw(std::string_view bytes) { out_.append(bytes); }

  std::string& buffer() { return out_; }

 private:
  template <typename T>
  void Fixed(T v) {
    char b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    out_.append(b, sizeof(T));
  }
  std::string& out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  uint8_t Byte(const char* what = "byte");
  int32_t Int32(const char* what = "Integer") { return static_cast<int32_t>(Fixed<uint32_t>(what)); }
  uint32_t UInt32(const char* what = "UInt32") { return Fixed<uint32_t>(what); }
  int64_t Int64(const char* what = "Int64") { return static_cast<int64_t>(Fixed<uint64_t>(what)); }
  double Double(const char* what = "Double");
  bool Boolean(const char* what = "Boolean");
  std::string String(const char* what = "String");
  // A view into the input, valid while the input lives; no copy.
  std::string_view StringView(const char* what = "String");
  std::u16string WideString(const char* what = "WideString");
  wire::Binary Binary(const char* what = "Binary");
  bool Presence(const char* what = "presence marker");
  // A count c >= 0 of elements whose smallest encoding is min_element_size bytes; rejects
  // a count that the remaining bytes cannot hold.
  size_t Count(size_t min_element_size, const char* what = "count");
  kdx::Variant Variant(const char* what = "Variant");
  std::string_view Raw(size_t n, const char* what);

  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }
  bool AtEnd() const { return pos_ == in_.size(); }
  // Rejects bytes left over after the last value.
  void ExpectEnd(const char* what = "message");

  [[noreturn]] void Fail(const std::string& what, const std::string& problem) const;

 private:
  template <typename T>
  T Fixed(const char* what) {
    Need(sizeof(T), what);
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<T>(static_cast<unsigned char>(in_[pos_ + i])) << (8 * i);
    pos_ += sizeof(T);
    return v;
  }
  void Need(size_t n, const char* what) {
    if (in_.size() - pos_ < n) Fail(what, "truncated");
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace kdx::wire

#endif  // KDX_WIRE_CODEC_H_
