/*
 * Carries one message as a run of numbered, separately sealed frames and puts it together again
 * from body pieces cut anywhere. On the writing side the append methods all end in Seal, which
 * fills in the frame header, has the plaintext sealed and puts the envelope's size in front. On
 * the reading side Push gathers a size field and then an envelope, and TakeFrame opens it, checks
 * it and passes its bytes to the consumer. Finish has to follow the last Push, since it alone
 * notices that the last frame is missing. After a failure the reader stays failed.
 */
#include "wire/frames.h"

#include <algorithm>
#include <limits>

#include "kdx/exception.h"
#include "wire/codec.h"
#include "wire/message.h"

namespace kdx::wire {

namespace {

// Lowest byte first whatever the host's byte order: 258 is written as 02 01 00 00.
void PutUInt32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t GetUInt32(const char* at) {
  uint32_t v = 0;
  // Without the step through unsigned char, a byte of 0x80 or more would be sign-extended where
  // char is signed and would set the higher bits too.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  return v;
}

}  // namespace

// ---- writer ----

void FrameWriter::Seal(std::string& plain, uint8_t flags, std::string& out) {
  if (finished_) throw Exception("Frame writer misuse: a frame after the last one");
  // Stopping one short of the maximum keeps the increment below from wrapping to 0.
  if (next_ == std::numeric_limits<uint32_t>::max())
    throw Exception("The answer needs more frames than a frame index can count");
  // The header overwrites the first five bytes of the plaintext, so a caller must already have
  // made that room.
  PutUInt32(plain.data(), next_);
  plain[4] = static_cast<char>(flags);
  // The envelope is the sealing thread's buffer, not the writer's: a writer that waits
  // between frames (its reader is slow) holds none.
  thread_local std::string envelope;
  // When sealing throws, `out` and the frame index are still as they were.
  seal_(plain, envelope);
  if (envelope.size() > std::numeric_limits<uint32_t>::max())
    throw Exception("A frame's envelope is larger than 4 GiB - 1");
  // `out` may already hold earlier frames, so the size goes in at the old end, not at the start.
  const size_t at = out.size();
  out.resize(at + kFrameSizeField);
  PutUInt32(out.data() + at, static_cast<uint32_t>(envelope.size()));
  out.append(envelope);
  // Swapping with an empty string gives the memory back, which clear() need not do; up to 4 MiB
  // stays with the thread for its next frame.
  if (envelope.capacity() > (size_t{4} << 20)) std::string().swap(envelope);
  ++next_;
  if (flags & kFrameLast) finished_ = true;
}

void FrameWriter::AppendPrepared(std::string& plain, bool last, std::string& out) {
  if (plain.size() < kFrameHeaderSize) throw Exception("Frame writer misuse: no room for the header");
  Seal(plain, last ? kFrameLast : 0, out);
}

void FrameWriter::Append(std::string_view bytes, bool last, std::string& out) {
  plain_.assign(kFrameHeaderSize, '\0');
  plain_.append(bytes);
  Seal(plain_, last ? kFrameLast : 0, out);
}

// Both flags are set because the reader refuses an abort frame without the last-frame flag.
void FrameWriter::AppendAbort(std::string_view exception_message, std::string& out) {
  plain_.assign(kFrameHeaderSize, '\0');
  plain_.append(exception_message);
  Seal(plain_, kFrameLast | kFrameAbort, out);
}

void FrameWriter::AppendMessage(std::string_view message, size_t frame_bytes, std::string& out) {
  // With 0 the loop below would cut empty frames and get no further through the message.
  frame_bytes = std::max<size_t>(frame_bytes, 1);
  // Testing at the end gives an empty message its one frame. Ten bytes with a frame size of 4 go
  // out as 4, 4 and 2; eight go out as 4 and 4, the second flagged last because it takes all that
  // remains.
  do {
    const size_t n = std::min(frame_bytes, message.size());
    Append(message.substr(0, n), n == message.size(), out);
    message.remove_prefix(n);
  } while (!finished_);
}

// ---- reader ----

FrameReader::FrameReader(FrameOpen open, Limits limits, Consumer consumer)
    : open_(std::move(open)), limits_(limits), consumer_(std::move(consumer)) {}

void FrameReader::Fail(const std::string& text) {
  failed_ = true;
  envelope_.clear();
  throw TransportException(text, 200);
}

void FrameReader::Push(std::string_view data) {
  if (failed_) throw TransportException("The streamed answer failed already", 200);
  while (!data.empty()) {
    if (complete_)
      Fail("The answer was cut short: bytes follow its last frame");
    // A size field may itself be split between pieces, so its bytes are collected in size_bytes_
    // until there are four.
    if (size_have_ < kFrameSizeField) {
      const size_t n = std::min(kFrameSizeField - size_have_, data.size());
      std::copy_n(data.data(), n, size_bytes_ + size_have_);
      size_have_ += n;
      data.remove_prefix(n);
      if (size_have_ < kFrameSizeField) return;
      envelope_size_ = GetUInt32(size_bytes_);
      // Checked before the reserve below, so an announced size over the limit allocates nothing.
      if (envelope_size_ == 0 || envelope_size_ > limits_.max_envelope_size)
        Fail("Invalid streamed answer: frame " + std::to_string(next_) + " announces an envelope of " +
             std::to_string(envelope_size_) + " bytes (the limit is " +
             std::to_string(limits_.max_envelope_size) + ")");
      envelope_.clear();
      continue;
    }
    // The envelope: straight from `data` when it lies there whole, else gathered.
    const size_t want = static_cast<size_t>(envelope_size_) - envelope_.size();
    if (envelope_.empty() && data.size() >= want) {
      const std::string_view whole = data.substr(0, want);
      data.remove_prefix(want);
      // Zero marks the gap between frames: the next byte belongs to a size field, and Finish reads
      // it the same way.
      size_have_ = 0;
      TakeFrame(whole);
      continue;
    }
    if (envelope_.empty()) envelope_.reserve(static_cast<size_t>(envelope_size_));
    const size_t n = std::min(want, data.size());
    envelope_.append(data.data(), n);
    data.remove_prefix(n);
    if (envelope_.size() == envelope_size_) {
      size_have_ = 0;
      TakeFrame(envelope_);
      envelope_.clear();
    }
  }
}

void FrameReader::TakeFrame(std::string_view envelope) {
  try {
    open_(envelope, plain_);
  } catch (const DecodeException& e) {
    Fail(std::string("Invalid answer from the server: ") + e.what());
  } catch (...) {
    failed_ = true;  // the opener's own failure, passed on as it is
    throw;
  }
  const std::string frame = "frame " + std::to_string(next_);
  if (plain_.size() < kFrameHeaderSize)
    Fail("Invalid streamed answer: " + frame + " holds " + std::to_string(plain_.size()) +
         " bytes, fewer than a frame header");
  const uint32_t index = GetUInt32(plain_.data());
  const auto flags = static_cast<uint8_t>(plain_[4]);
  if (index > next_)
    Fail("The answer was cut short: frame " + std::to_string(index) + " came where frame " +
         std::to_string(next_) + " was expected (frames are missing)");
  // Here the index is lower than expected, so that frame has already been taken.
  if (index < next_)
    Fail("The answer was cut short: frame " + std::to_string(index) + " came twice");
  if (flags & ~(kFrameLast | kFrameAbort))
    Fail("Invalid streamed answer: " + frame + " has unknown flag bits (" +
         std::to_string(flags) + ")");
  if ((flags & kFrameAbort) && !(flags & kFrameLast))
    Fail("Invalid streamed answer: " + frame + " is an abort frame without the last-frame flag");
  // Counted before the consumer runs, so the frame is included in frames_read() even if the
  // consumer throws.
  ++next_;
  const std::string_view bytes = std::string_view(plain_).substr(kFrameHeaderSize);
  if (flags & kFrameAbort) {
    // The message so far is void; the abort frame's exception replaces it.
    complete_ = true;
    // Set along with complete_ so that a later Finish throws instead of accepting the aborted
    // answer as whole.
    failed_ = true;
    ExceptionBody body;
    try {
      Reader r(bytes);
      const MessageHeader h = ReadMessageHeader(r);
      if (h.kind != MessageKind::Exception) r.Fail("abort frame", "is not an exception message");
      body = ReadExceptionBody(r);
    } catch (const DecodeException& e) {
      throw TransportException(
          std::string("Invalid streamed answer: the abort frame holds no exception message (") +
              e.what() + ")",
          200);
    }
    throw ServerException(std::move(body.class_name), body.text, std::move(body.sql_state));
  }
  // Compares with the room left, as adding first could wrap around. With a limit of 100 and 90
  // bytes taken, a frame of 10 passes and one of 11 fails; the min keeps the subtraction from
  // going below zero.
  if (bytes.size() > limits_.max_message_size - std::min(limits_.max_message_size, message_size_))
    Fail("The answer exceeds " + std::to_string(limits_.max_message_size) + " bytes");
  message_size_ += bytes.size();
  if (flags & kFrameLast) complete_ = true;
  try {
    consumer_(bytes);
  } catch (...) {
    failed_ = true;
    throw;
  }
}

void FrameReader::Finish() {
  if (failed_) throw TransportException("The streamed answer failed already", 200);
  if (complete_) return;
  failed_ = true;
  // size_have_ stays at 4 while an envelope is being gathered, so any value above zero means the
  // body stopped within a size field or its envelope.
  if (size_have_ > 0)
    throw TransportException("The answer was cut short: the body ended inside frame " +
                                 std::to_string(next_),
                             200);
  throw TransportException("The answer was cut short: the body ended after " +
                               std::to_string(next_) + " frame(s), before the last one",
                           200);
}

}  // namespace kdx::wire
