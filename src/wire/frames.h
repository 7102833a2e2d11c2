// Streamed answers (docs/wire-format.md, "Streamed answers"): an answer message cut into
// frames, each sealed as an envelope of its own and sent one after another in one HTTP body:
//
//   frame           := uint32:envelope_size envelope
//   frame plaintext := uint32:frame_index byte:frame_flags bytes*
//
// The message is the concatenation of the frames' bytes; frame indexes count 0, 1, 2, ...;
// the frame with kFrameLast ends it. An abort frame (kFrameLast | kFrameAbort) replaces the
// rest of the message by a complete exception message.
//
// FrameWriter cuts and seals; FrameReader takes a body in pieces of any size, opens each
// frame as soon as it is whole (its tag checked before any byte is used) and hands the
// frame's bytes on at once, so that neither side holds more than a frame of the answer.
// The envelope codec stays outside: both take a sealing or opening function, which seals
// each frame as an answer to the request it belongs to.
#ifndef KDX_WIRE_FRAMES_H_
#define KDX_WIRE_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kdx::wire {

inline constexpr uint8_t kFrameLast = 0x01;
inline constexpr uint8_t kFrameAbort = 0x02;
inline constexpr size_t kFrameHeaderSize = 5;  // uint32 index, flags byte
inline constexpr size_t kFrameSizeField = 4;   // uint32 envelope_size before each envelope
// Message bytes per frame unless the service is configured otherwise.
inline constexpr size_t kDefaultFrameBytes = size_t{1} << 20;
// The HTTP media type of a framed answer (and of the request's Accept that asks for one).
inline constexpr const char* kFramesContentType = "application/x-kdx-frames";

// Seals a frame's plaintext into `envelope` (replacing it). Throws on failure.
using FrameSeal = std::function<void(std::string_view plain, std::string& envelope)>;
// Opens `envelope` into `plain` (replacing it); throws kdx::DecodeException when it does not
// open (FrameReader reports it as an invalid answer) or any other exception, passed on.
using FrameOpen = std::function<void(std::string_view envelope, std::string& plain)>;

class FrameWriter {
 public:
  explicit FrameWriter(FrameSeal seal) : seal_(std::move(seal)) {}

  // Appends to `out` the frame carrying `bytes`, with the next index; `last` marks the
  // frame that ends the message. kdx::Exception after the last frame was written.
  void Append(std::string_view bytes, bool last, std::string& out);
  // The same for a plaintext the caller built: `plain` holds kFrameHeaderSize bytes of room
  // and then the frame's bytes; the header is written into the room (saves a copy of the
  // bytes).
  void AppendPrepared(std::string& plain, bool last, std::string& out);
  // Appends the abort frame, whose bytes are `exception_message` (a complete message of
  // kind 3). Ends the answer like a last frame.
  void AppendAbort(std::string_view exception_message, std::string& out);
  // Cuts a whole message into frames of at most `frame_bytes` bytes (one frame at least,
  // the last one flagged) and appends them.
  void AppendMessage(std::string_view message, size_t frame_bytes, std::string& out);

  uint32_t frames_written() const { return next_; }
  bool finished() const { return finished_; }

 private:
  void Seal(std::string& plain, uint8_t flags, std::string& out);

  FrameSeal seal_;
  std::string plain_;
  uint32_t next_ = 0;
  bool finished_ = false;
};

class FrameReader {
 public:
  // Receives each frame's bytes, in order, as soon as the frame is opened. The view is
  // valid during the call only. Whatever it throws passes through Push.
  using Consumer = std::function<void(std::string_view bytes)>;

  struct Limits {
    // Largest envelope_size accepted; checked before any of the envelope is read.
    uint64_t max_envelope_size = 0;
    // Largest message (the sum of the frames' bytes) accepted.
    uint64_t max_message_size = 0;
  };

  FrameReader(FrameOpen open, Limits limits, Consumer consumer);

  // Takes the next `data` of the body. Failures, all kdx::TransportException with HTTP
  // status 200, after which the reader takes nothing more:
  //   "Invalid answer from the server: ..."           a frame whose envelope does not open
  //   "Invalid streamed answer: ..."                  envelope_size 0 or over the limit, a
  //                                                   frame shorter than its header, unknown
  //                                                   flag bits, abort without last
  //   "The answer was cut short: ..."                 a gap or a repeat in the indexes,
  //                                                   bytes after the last frame
  //   "The answer exceeds N bytes"                    the frames' bytes over the limit
  // An abort frame raises kdx::ServerException with the class name and text its exception
  // message carries (kdx::TransportException when it holds no valid exception message).
  void Push(std::string_view data);
  // The body has ended: kdx::TransportException "The answer was cut short: ..." unless the
  // last frame has been opened.
  void Finish();

  bool complete() const { return complete_; }
  uint32_t frames_read() const { return next_; }
  uint64_t message_size() const { return message_size_; }

 private:
  // Takes one whole envelope: opens it, checks the frame and hands its bytes on.
  void TakeFrame(std::string_view envelope);
  [[noreturn]] void Fail(const std::string& text);

  FrameOpen open_;
  Limits limits_;
  Consumer consumer_;

  char size_bytes_[kFrameSizeField] = {};
  size_t size_have_ = 0;      // bytes of the current size field received
  uint64_t envelope_size_ = 0;  // of the frame being received, once its size field is whole
  std::string envelope_;      // a frame's envelope received in several pieces
  std::string plain_;         // the opened frame
  uint32_t next_ = 0;         // index the next frame must carry
  uint64_t message_size_ = 0;
  bool complete_ = false;
  bool failed_ = false;
};

}  // namespace kdx::wire

#endif  // KDX_WIRE_FRAMES_H_
