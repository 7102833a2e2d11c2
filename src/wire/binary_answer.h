// BinaryAnswerDecoder: decodes, as its bytes arrive, the answer to a call whose answer
// values are one Binary result and nothing else (GetDataAndSchema, GetDataAndSchemaEx): the
// message header, the Binary's presence byte and count, then the Binary's bytes handed on
// piece by piece, then the end of the message. An exception answer is gathered whole and
// raised as kdx::ServerException at its end.
//
// The checks and texts are those of reading the whole message with wire::Reader
// (ReadMessageHeader, Presence, Count, ExpectEnd) and of contract::TROBinMessage::Dispatch;
// the checks that need the message's length (a count over the bytes that follow, bytes
// after the Binary) are made when the message has ended.
#ifndef KDX_WIRE_BINARY_ANSWER_H_
#define KDX_WIRE_BINARY_ANSWER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kdx::wire {

class BinaryAnswerDecoder {
 public:
  struct Handler {
    // A present Binary of `length` bytes begins (not called for a null Binary).
    std::function<void(uint64_t length)> begin;
    // The next of its bytes.
    std::function<void(std::string_view bytes)> bytes;
  };

  // `result_name` names the Binary in error texts ("Result").
  BinaryAnswerDecoder(std::string interface_name, std::string method_name,
                      std::string result_name, Handler handler);

  // The next bytes of the message. Throws kdx::DecodeException for a malformed header, an
  // answer of another kind or to another call, an invalid presence byte or a negative
  // count; what the handler throws passes through.
  void Push(std::string_view piece);
  // The message has ended. Throws kdx::ServerException for an exception answer, and
  // kdx::DecodeException when the message ends early or has bytes after the Binary.
  void Finish();

  // After Finish: whether the Binary was null.
  bool null_result() const { return null_; }
  // Whether every byte of the Binary has been handed on.
  bool binary_complete() const { return state_ == State::kAfter; }

 private:
  enum class State { kHeader, kBinary, kAfter };

  // Reads the header, presence and count from prefix_; false when more bytes are needed
  // (and `final` is false).
  bool TryHeader(bool final);

  std::string interface_name_;
  std::string method_name_;
  std::string result_name_;
  Handler handler_;
  State state_ = State::kHeader;
  std::string prefix_;         // the message's bytes until the Binary's count has been read
  uint64_t count_at_ = 0;      // message offset of the Binary's count
  uint64_t length_ = 0;        // the Binary's byte count
  uint64_t received_ = 0;      // of the Binary's bytes
  uint64_t trailing_ = 0;      // bytes after the Binary
  bool exception_ = false;
  bool null_ = false;
};

}  // namespace kdx::wire

#endif  // KDX_WIRE_BINARY_ANSWER_H_
