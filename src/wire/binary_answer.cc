/*
 * Decodes a response message that arrives in pieces and whose result is one binary value, handing
 * the value's bytes on without gathering them first. Push buffers the input until TryHeader can
 * check the header against the expected interface and method, then forwards the value bytes and
 * counts whatever follows them. Finish must be called after the last piece: exception answers,
 * truncated input and trailing bytes are reported only there, so bytes already handed to the
 * handler are provisional until it returns.
 */
#include "wire/binary_answer.h"

#include <algorithm>
#include <limits>

#include "kdx/exception.h"
#include "wire/codec.h"
#include "wire/message.h"

namespace kdx::wire {

namespace {

// Reads four bytes, least significant first, on a host of either byte order: 05 01 00 00 gives
// 261. The caller must have checked that `p` reaches `at + 4`.
int32_t Int32At(std::string_view p, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(p[at + i])) << (8 * i);
  return static_cast<int32_t>(v);
}

constexpr size_t kWaitForEnd = std::numeric_limits<size_t>::max();

// The bytes the header, the presence byte and the count take, as far as `p` tells: more
// than p.size() while they are not all there, 0 once a Reader over `p` can decide (what
// it reads is there, or a length it would reject has been seen), kWaitForEnd for an
// exception answer (read whole at the end).
size_t Needed(std::string_view p) {
  size_t need = 12;  // magic, version, kind, reserved, interface name's count
  if (p.size() < need) return need;
  if (static_cast<uint8_t>(p[5]) == static_cast<uint8_t>(MessageKind::Exception)) return kWaitForEnd;
  const int32_t interface_size = Int32At(p, 8);
  if (interface_size < 0) return 0;
  // With a 3-byte interface name and a 3-byte method name, `need` goes 12, 19, 23, 27: the
  // method's count sits at 15, the presence byte at 22 and the value's count at 23.
  need += static_cast<size_t>(interface_size) + 4;
  if (p.size() < need) return need;
  const int32_t method_size = Int32At(p, need - 4);
  if (method_size < 0) return 0;
  need += static_cast<size_t>(method_size) + 1;
  if (p.size() < need) return need;
  if (p[need - 1] != 1) return 0;  // null or invalid presence byte
  need += 4;
  return p.size() < need ? need : 0;
}

}  // namespace

BinaryAnswerDecoder::BinaryAnswerDecoder(std::string interface_name, std::string method_name,
                                         std::string result_name, Handler handler)
    : interface_name_(std::move(interface_name)),
      method_name_(std::move(method_name)),
      result_name_(std::move(result_name)),
      handler_(std::move(handler)) {}

bool BinaryAnswerDecoder::TryHeader(bool final) {
  const size_t need = Needed(prefix_);
  if (need == kWaitForEnd) exception_ = true;
  // On the final call a short prefix is parsed anyway, so that the reader raises the error for
  // what is lacking.
  if (need != 0 && !final) return false;
  Reader r(prefix_);
  const MessageHeader h = ReadMessageHeader(r);
  if (h.kind == MessageKind::Exception) {
    ExceptionBody body = ReadExceptionBody(r);
    throw ServerException(std::move(body.class_name), body.text, std::move(body.sql_state));
  }
  if (h.kind != MessageKind::Response)
    throw DecodeException(std::string("Malformed data: the answer is a ") +
                          MessageKindName(h.kind) + " message, not a response");
  if (h.interface_name != interface_name_ || h.method_name != method_name_)
    throw DecodeException("Malformed data: the answer is for " + h.interface_name + "." +
                          h.method_name + ", not for " + interface_name_ + "." + method_name_);
  const char* what = result_name_.c_str();
  if (!r.Presence(what)) {
    null_ = true;
    count_at_ = r.position();  // where trailing bytes would begin
    trailing_ = r.remaining();
    state_ = State::kAfter;
    std::string().swap(prefix_);
    return true;
  }
  count_at_ = r.position();
  const int32_t c = r.Int32(what);
  if (c < 0)
    throw DecodeException("Malformed data: " + result_name_ + " is negative (" + std::to_string(c) +
                          ") at offset " + std::to_string(count_at_));
  length_ = static_cast<uint64_t>(c);
  state_ = State::kBinary;
  // A copy, because `prefix_` is released before these bytes, which came in behind the count, go
  // back through Push.
  const std::string rest = prefix_.substr(r.position());
  std::string().swap(prefix_);
  // Also runs for a length of 0 but not for a null result, which lets the handler tell the two
  // apart.
  if (handler_.begin) handler_.begin(length_);
  if (length_ == 0) state_ = State::kAfter;
  Push(rest);
  return true;
}

void BinaryAnswerDecoder::Push(std::string_view piece) {
  switch (state_) {
    case State::kHeader:
      prefix_.append(piece);
      if (!exception_) TryHeader(false);
      return;
    case State::kBinary: {
      // With 5 bytes announced and 3 received, a piece of 4 yields 2 value bytes and 2 trailing
      // ones.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(length_ - received_, piece.size()));
      received_ += n;
      if (received_ == length_) state_ = State::kAfter;
      if (n > 0 && handler_.bytes) handler_.bytes(piece.substr(0, n));
      trailing_ += piece.size() - n;
      return;
    }
    case State::kAfter:
      trailing_ += piece.size();
      return;
  }
}

void BinaryAnswerDecoder::Finish() {
  if (state_ == State::kHeader) TryHeader(true);
  if (state_ == State::kBinary)
    throw DecodeException("Malformed data: " + result_name_ + " of " + std::to_string(length_) +
                          " exceeds the remaining " + std::to_string(received_) +
                          " bytes at offset " + std::to_string(count_at_));
  if (trailing_ > 0) {
    // A null result has no count, so its message ends right after the presence byte.
    const uint64_t end = null_ ? count_at_ : count_at_ + 4 + length_;
    throw DecodeException("Malformed data: answer has " + std::to_string(trailing_) +
                          " trailing bytes at offset " + std::to_string(end));
  }
}

}  // namespace kdx::wire
