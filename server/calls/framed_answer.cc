#include "server/calls/framed_answer.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "server/errors.h"
#include "server/log_text.h"
#include "wire/message.h"

namespace kdx::server {

size_t SpilledMessage::Read(char* into, size_t n) {
  n = static_cast<size_t>(std::min<uint64_t>(n, size() - read_));
  size_t filled = 0;
  if (read_ < head_.size()) {
    filled = static_cast<size_t>(std::min<uint64_t>(n, head_.size() - read_));
    std::copy_n(head_.data() + read_, filled, into);
  }
  while (filled < n) {
    const size_t got = spill_->Read(into + filled, n - filled);
    if (got == 0) throw ServerError("the answer's temporary file ended early");
    filled += got;
  }
  read_ += n;
  return n;
}

FramedAnswer::FramedAnswer(SpilledMessage message, size_t frame_bytes, wire::FrameSeal seal,
                           std::string interface_name, std::string method_name)
    : message_(std::move(message)),
      size_(message_.size()),
      frame_bytes_(std::max<size_t>(frame_bytes, 1)),
      writer_(std::move(seal)),
      interface_name_(std::move(interface_name)),
      method_name_(std::move(method_name)) {}

bool FramedAnswer::Next(std::string& out) {
  if (writer_.finished()) return false;
  const uint64_t total = message_size();
  const size_t n = static_cast<size_t>(std::min<uint64_t>(frame_bytes_, total - sent_));
  // The plaintext of a frame is the sealing thread's buffer, reused for every answer it
  // seals: an answer whose client does not read holds no plaintext between frames.
  thread_local std::string plain;
  plain.resize(wire::kFrameHeaderSize + n);
  try {
    message_.Read(plain.data() + wire::kFrameHeaderSize, n);
  } catch (const std::exception& e) {
    // The frames sent so far are void: the client raises this error instead.
    aborted_ = true;
    message_.Free();
    spdlog::error("http: the framed answer to {} aborted after {} of {} bytes: {}",
                  LogText(method_name_), sent_, total, LogText(e.what(), kLogErrorChars));
    writer_.AppendAbort(wire::EncodeExceptionMessage(interface_name_, method_name_,
                                                     kServerErrorClass, e.what()),
                        out);
    return true;
  }
  sent_ += n;
  const bool last = sent_ == total;
  writer_.AppendPrepared(plain, last, out);
  if (last) message_.Free();  // frees the temporary file now, not when the connection ends
  if (plain.capacity() > (size_t{4} << 20)) std::string().swap(plain);  // a rare large frame
  return true;
}

}  // namespace kdx::server
