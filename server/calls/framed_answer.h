// FramedAnswer: the frames of one streamed answer (docs/wire-format.md, "Streamed
// answers"), sealed one at a time as the HTTP layer asks for them, so that nothing but the
// spill is held here between frames whatever the answer's size.
//
// Not thread-safe, but not bound to a thread: the HTTP layer's sealing threads take turns
// (one at a time) to seal the next frame, each with its own codec (see `seal`).
//
// The message is either held whole (any answer larger than a frame) or made of a head (the
// message header, the Binary's presence byte and count) followed by the bytes of a spill
// (the dataset stream of a fetch, see server/spill.h): a SpilledMessage.
#ifndef KDX_SERVER_CALLS_FRAMED_ANSWER_H_
#define KDX_SERVER_CALLS_FRAMED_ANSWER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "server/spill.h"
#include "wire/frames.h"

namespace kdx::server {

// An answer message held as a head and, after it, the bytes of a spill (none: the head is
// the whole message); read once, in order, by the frames of a streamed answer or by the
// streamed seal of a whole one.
class SpilledMessage {
 public:
  SpilledMessage(std::string head, std::unique_ptr<Spill> spill)
      : head_(std::move(head)), spill_(std::move(spill)) {}

  uint64_t size() const { return head_.size() + (spill_ ? spill_->size() : 0); }
  // Reads the next at most `n` bytes into `into`; answers the count, 0 at the end. Throws
  // kdx::Exception when the spill cannot be read or ends before its size.
  size_t Read(char* into, size_t n);
  // Frees the spill (its file and its account) now; nothing is read after.
  void Free() { spill_.reset(); }

 private:
  std::string head_;
  std::unique_ptr<Spill> spill_;
  uint64_t read_ = 0;
};

class FramedAnswer {
 public:
  // `seal` seals each frame as the answer to the request (in the request's envelope
  // version, bound to its salt), with the codec of the thread that calls Next;
  // `frame_bytes` (at least 1) bounds each frame's bytes.
  // `interface_name` and `method_name` name the call in an abort frame's exception.
  FramedAnswer(SpilledMessage message, size_t frame_bytes, wire::FrameSeal seal,
               std::string interface_name, std::string method_name);

  // Appends the next frame (its envelope_size and envelope) to `out`; false, with nothing
  // appended, once the last frame has been given. When the spill cannot be read (an I/O
  // error, a file shorter than what was written), the next frame is an abort frame carrying
  // the reason as a server error (EKDXServerError), which voids the frames given before; it
  // is the last, and the spill is freed at once. Throws only when sealing fails.
  bool Next(std::string& out);

  uint64_t message_size() const { return size_; }
  uint32_t frames_sent() const { return writer_.frames_written(); }
  bool aborted() const { return aborted_; }
  // The last frame (or an abort frame) has been given.
  bool finished() const { return writer_.finished(); }

 private:
  SpilledMessage message_;
  uint64_t size_;
  size_t frame_bytes_;
  wire::FrameWriter writer_;
  std::string interface_name_;
  std::string method_name_;
  uint64_t sent_ = 0;  // message bytes framed so far
  bool aborted_ = false;
};

}  // namespace kdx::server

#endif  // KDX_SERVER_CALLS_FRAMED_ANSWER_H_
