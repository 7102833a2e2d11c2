// Fetches whose answers come in frames, from a small test service that sends whatever
// frames a test gives it: the rows of a framed answer arrive as those of a whole one, and
// every framing fault (cut short, gap, repeat, trailing bytes, oversize envelope_size,
// sum over the limit, reserved flag bits, abort after rows) fails the fetch with its text,
// leaving the host's dataset as a failed fetch leaves it (closed, no field definitions).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exports/datasets/stream_util.h"
#include "kdx/KDXServiceIF.h"
#include "kdx/row_reader.h"
#include "kdx/settings.h"
#include "support/wait.h"
#include "wire/codec.h"
#include "wire/envelope.h"
#include "wire/frames.h"
#include "wire/message.h"

namespace kdx {
namespace {

using datasettest::ErrorOf;
using datasettest::HostDataset;
using datasettest::Stream;
using ::testing::HasSubstr;
using wire::StreamFieldType;

// Answers CheckConnection plainly and every other call with the body `frames` makes from
// the call's answer message, as Content-Type application/x-kdx-frames.
class FrameServer {
 public:
  using Frames = std::function<std::string(const std::string& method, wire::EnvelopeCodec& codec)>;

  // Starts the service on a thread of its own and returns once it accepts requests. The codec is
  // built from the default key text, the one a Session with untouched settings must share for its
  // requests to open here. The pattern ".*" sends a POST to whatever path to Handle.
  explicit FrameServer(Frames frames)
      : frames_(std::move(frames)),
        codec_(std::make_shared<const wire::EnvelopeKeys>(kDefaultKeyText), wire::EnvelopeOptions{}) {
    http_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    // Binding comes before the thread starts, so the port the system picks is known by the time
    // Url() is called.
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    // Without this wait a test could connect, or the destructor call stop(), before the listening
    // loop has begun.
    testing::WaitUntil([this] { return http_.is_running(); }, std::chrono::seconds(10));
  }
  // stop() makes listen_after_bind return, which lets the join finish. The join is required, since
  // destroying a std::thread that is still joinable ends the program.
  ~FrameServer() {
    http_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/BIN"; }
  // Returns a copy made under the lock, because the server's threads append to the list while
  // requests are handled.
  std::vector<std::string> accepts() {
    std::lock_guard l(mu_);
    return accepts_;
  }

 private:
  // Holds mu_ for the whole request, so frames_ and codec_ serve one call at a time even when
  // requests arrive on different threads.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(mu_);
    // Recorded before the method is known, so the list includes the Accept header of
    // CheckConnection too.
    accepts_.push_back(req.get_header_value("Accept"));
    const std::string message = codec_.Open(req.body);
    wire::Reader r(message);
    const wire::MessageHeader h = wire::ReadMessageHeader(r);
    // Connect has to succeed before a test can fetch anything, so this call gets a whole, unframed
    // answer.
    if (h.method_name == "CheckConnection") {
      std::string answer;
      wire::Writer w(answer);
      wire::WriteMessageHeader(w, wire::MessageKind::Response, h.interface_name, h.method_name);
      w.Int32(1);
      res.set_content(codec_.Seal(answer), "application/octet-stream");
      return;
    }
    res.set_content(frames_(h.method_name, codec_), wire::kFramesContentType);
  }

  Frames frames_;
  wire::EnvelopeCodec codec_;
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  // Guards accepts_, and also keeps the calls to frames_ and codec_ from overlapping.
  std::mutex mu_;
  std::vector<std::string> accepts_;
};

// Connects `session`, saying why when it fails.
bool Connect(Session& session, const std::string& url) {
  // A failed connection is reported with its cause and returned as false, so that the caller's
  // ASSERT_TRUE ends the test with a reason in the log.
  try {
    return session.Connect(url);
  } catch (const ConnectionException& e) {
    ADD_FAILURE() << e.CauseClass() << ": " << e.CauseText();
    return false;
  }
}

// id Integer, name String: (1, "ann"), (2, null), (3, "cy").
std::string People() {
  return Stream({{"id", StreamFieldType::Integer, 0, true}, {"name", StreamFieldType::String, 30, false}},
                [](wire::DatasetStreamWriter& w) {
                  for (int i = 1; i <= 3; ++i) {
                    w.BeginRow();
                    w.Int32(i);
                    // A row takes one value for each column, so the null is written in place of
                    // the string and not skipped.
                    if (i == 2)
                      w.Null();
                    else
                      w.String(i == 1 ? "ann" : "cy");
                  }
                });
}

// Builds the plain message of a fetch: the response header for `method`, then the whole dataset
// stream as one binary value. Cutting it into frames and sealing them is left to the caller.
std::string AnswerMessage(const std::string& method, const std::string& stream) {
  std::string out;
  wire::Writer w(out);
  wire::WriteMessageHeader(w, wire::MessageKind::Response, "KDXDataservice", method);
  w.Binary(stream);
  return out;
}

// One frame with any index, flags and bytes.
std::string RawFrame(wire::EnvelopeCodec& codec, uint32_t index, uint8_t flags, std::string_view bytes) {
  // Lays out the frame by hand, since a FrameWriter numbers its frames itself and could not
  // produce the faults. The index takes bytes 0 to 3, lowest byte first, so index 2 becomes 02 00
  // 00 00; the flags are byte 4 and the payload follows the header.
  std::string plain(wire::kFrameHeaderSize, '\0');
  for (int i = 0; i < 4; ++i) plain[i] = static_cast<char>((index >> (8 * i)) & 0xFF);
  plain[4] = static_cast<char>(flags);
  plain.append(bytes);
  // The size can only be written after sealing, as it counts the sealed envelope. It does not
  // count its own four bytes.
  const std::string env = codec.Seal(plain);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((env.size() >> (8 * i)) & 0xFF);
  return out + env;
}

// Writes each value followed by "|" and each row followed by a line break. A null adds no text, so
// the second person reads "2||". The cursor is left at the end.
std::string Rows(ClientDataSet& ds) {
  std::string out;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    for (int32_t i = 0; i < ds.FieldCount(); ++i) out += ds.Value(i).ToString() + "|";
    out += "\n";
  }
  return out;
}

TEST(FramedFetch, RowsSpanningFramesArriveAsFromAWholeAnswer) {
  FrameServer server([](const std::string& method, wire::EnvelopeCodec& codec) {
    std::string body;
    wire::FrameWriter writer([&](std::string_view plain, std::string& env) { codec.Seal(plain, env); });
    // Frames this small cut through the header, the column definitions and the values alike, so
    // the client has to carry unfinished pieces over from one frame to the next.
    writer.AppendMessage(AnswerMessage(method, People()), 7, body);  // 7 bytes a frame
    return body;
  });
  Session session;
  ASSERT_TRUE(Connect(session, server.Url()));
  ClientDataSet ds = HostDataset();
  ASSERT_TRUE(session.GetDataset("demo", "select", ds));
  EXPECT_EQ(Rows(ds), "1|ann|\n2||\n3|cy|\n");
  EXPECT_EQ(ds.FieldDefAt(1).size, 30);
  // Fetches into the dataset that is already loaded: the rows must replace the earlier ones, not
  // follow them.
  ASSERT_TRUE(session.GetDatasetEx("demo", "select", "", 0, 0, {}, ds));
  EXPECT_EQ(Rows(ds), "1|ann|\n2||\n3|cy|\n");
  // Covers the connection check as well as both fetches: the client offers to take frames on each
  // request.
  EXPECT_THAT(server.accepts(), ::testing::Each(std::string(wire::kFramesContentType)));
}

// Each case builds one faulty body from the same sound message. The fetch must fail with the text
// of that fault and leave the dataset closed and without field definitions.
TEST(FramedFetch, FramingFaultsFailTheFetchAndLeaveNothingHalfLoaded) {
  struct Case {
    const char* name;
    // Builds the body from the answer message's two halves and the codec.
    std::function<std::string(const std::string&, const std::string&, wire::EnvelopeCodec&)> body;
    const char* text;
  };
  using wire::kFrameAbort;
  using wire::kFrameLast;
  // The numbers in the texts follow from the bytes sent. substr(0, 20) leaves the four size bytes
  // and 16 bytes of the envelope. The size bytes f0 ff ff ff, lowest first, make 4294967280. The
  // flags 0x80 and kFrameLast together give 129.
  const std::vector<Case> cases = {
      {"cut short", [](auto& a, auto&, auto& c) { return RawFrame(c, 0, 0, a); },
       "The answer was cut short: the body ended after 1 frame(s), before the last one"},
      {"cut inside a frame",
       [](auto& a, auto& b, auto& c) { return RawFrame(c, 0, 0, a) + RawFrame(c, 1, kFrameLast, b).substr(0, 20); },
       "The answer was cut short: the body ended inside frame 1"},
      {"gap", [](auto& a, auto& b, auto& c) { return RawFrame(c, 0, 0, a) + RawFrame(c, 2, kFrameLast, b); },
       "The answer was cut short: frame 2 came where frame 1 was expected (frames are missing)"},
      {"repeat", [](auto& a, auto& b, auto& c) {
         // Both copies of frame 0 are intact, so only the index tells the client that it has seen
         // this frame already.
         return RawFrame(c, 0, 0, a) + RawFrame(c, 0, 0, a) + RawFrame(c, 1, kFrameLast, b); },
       "The answer was cut short: frame 0 came twice"},
      {"trailing bytes",
       [](auto& a, auto& b, auto& c) { return RawFrame(c, 0, 0, a) + RawFrame(c, 1, kFrameLast, b) + "x"; },
       "The answer was cut short: bytes follow its last frame"},
      {"oversize envelope_size",
       [](auto& a, auto&, auto& c) { return RawFrame(c, 0, 0, a) + std::string("\xf0\xff\xff\xff", 4); },
       "Invalid streamed answer: frame 1 announces an envelope of 4294967280 bytes"},
      {"reserved flag bits",
       [](auto& a, auto& b, auto& c) { return RawFrame(c, 0, 0, a) + RawFrame(c, 1, kFrameLast | 0x80, b); },
       "Invalid streamed answer: frame 1 has unknown flag bits (129)"},
      {"abort after rows",
       [](auto& a, auto&, auto& c) {
         // The payload of an abort frame is an encoded exception message, not more of the answer.
         // The fetch therefore reports the service's own error and drops the rows frame 0 brought.
         return RawFrame(c, 0, 0, a) +
                RawFrame(c, 1, kFrameLast | kFrameAbort,
                         wire::EncodeExceptionMessage("KDXDataservice", "GetDataAndSchema",
                                                      "EDatabaseError", "disk I/O error"));
       },
       "An exception was raised on the server: disk I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameServer server([&](const std::string& method, wire::EnvelopeCodec& codec) {
      // The two parts join up to the complete message, so whatever fails is due to the framing and
      // not to the content.
      const std::string m = AnswerMessage(method, People());
      // The first half ends inside a row.
      return c.body(m.substr(0, m.size() - 12), m.substr(m.size() - 12), codec);
    });
    Session session;
    ASSERT_TRUE(Connect(session, server.Url()));
    ClientDataSet ds = HostDataset();
    EXPECT_THAT(ErrorOf([&] { session.GetDataset("demo", "select", ds); }), HasSubstr(c.text));
    EXPECT_FALSE(ds.Active());
    EXPECT_TRUE(ds.FieldDefs().empty());
    // The session serves the next fetch as usual.
    EXPECT_THAT(ErrorOf([&] { session.GetDataset("demo", "select", ds); }), HasSubstr(c.text));
  }
}

TEST(FramedFetch, AnAbortFrameRaisesTheServersExceptionClass) {
  FrameServer server([](const std::string& method, wire::EnvelopeCodec& codec) {
    std::string body;
    wire::FrameWriter writer([&](std::string_view plain, std::string& env) { codec.Seal(plain, env); });
    // Sends only the first 40 bytes of the answer, as a frame that is not the last, so the abort
    // arrives while the message is still incomplete.
    writer.Append(AnswerMessage(method, People()).substr(0, 40), false, body);
    writer.AppendAbort(wire::EncodeExceptionMessage("KDXDataservice", method, "EDatabaseError",
                                                    "interrupted"),
                       body);
    return body;
  });
  Session session;
  ASSERT_TRUE(Connect(session, server.Url()));
  ClientDataSet ds = HostDataset();
  try {
    session.GetDataset("demo", "select", ds);
    // Without this line a fetch that returned normally would pass the test.
    FAIL() << "no exception";
  } catch (const ServerException& e) {
    EXPECT_EQ(e.ClassName(), "EDatabaseError");
    EXPECT_EQ(e.ServerMessage(), "interrupted");
  }
  EXPECT_FALSE(ds.Active());
}

// Read a batch at a time, the rows of the frames before the abort are handed over whole,
// and then the service's exception is raised.
TEST(FramedFetch, ARowReaderGetsTheRowsBeforeAnAbortThenTheException) {
  FrameServer server([](const std::string& method, wire::EnvelopeCodec& codec) {
    std::string body;
    wire::FrameWriter writer([&](std::string_view plain, std::string& env) { codec.Seal(plain, env); });
    // Adding 1 to the position of "cy" keeps the "c" and cuts off the "y", so rows 1 and 2 are
    // complete and row 3 is not.
    const std::string answer = AnswerMessage(method, People());
    // The first frame ends inside the third row's text.
    writer.Append(answer.substr(0, answer.rfind("cy") + 1), false, body);
    writer.AppendAbort(wire::EncodeExceptionMessage("KDXDataservice", method, "EDatabaseError",
                                                    "interrupted"),
                       body);
    return body;
  });
  Session session;
  ASSERT_TRUE(Connect(session, server.Url()));
  // Declared outside the try block, so the rows handed over before the exception can still be
  // checked after it.
  std::string handed;
  try {
    ReadRows(session, "demo", "select", [&](ClientDataSet& batch) {
      handed += Rows(batch);
      return true;
    });
    FAIL() << "no exception";
  } catch (const ServerException& e) {
    EXPECT_EQ(e.ServerMessage(), "interrupted");
  }
  // The unfinished third row must not reach the handler, not even in part.
  EXPECT_EQ(handed, "1|ann|\n2||\n");
}

TEST(FramedFetch, TheFramesBytesAreHeldToTheAnswerLimit) {
  FrameServer server([](const std::string& method, wire::EnvelopeCodec& codec) {
    std::string body;
    wire::FrameWriter writer([&](std::string_view plain, std::string& env) { codec.Seal(plain, env); });
    writer.AppendMessage(AnswerMessage(method, People()), 16, body);
    return body;
  });
  // These settings are shared by the sessions created after them, so the old ones are kept and put
  // back before the test ends.
  const TransportSettings saved = InitialSettings();
  TransportSettings settings = saved;
  settings.max_answer_size = 60;  // over CheckConnection's answer, under the fetch's
  SetInitialSettings(settings);
  std::string error;
  {
    Session session;
    // An ASSERT here would return from the test and leave the limit of 60 bytes in force for later
    // tests. If the connection fails, `error` stays empty and the last check fails as well.
    if (Connect(session, server.Url())) {
      ClientDataSet ds;
      error = ErrorOf([&] { session.GetDataset("demo", "select", ds); });
    }
  }
  SetInitialSettings(saved);
  EXPECT_EQ(error, "The answer exceeds 60 bytes");
}

// A table list is no dataset and is not read row by row, yet the service may frame its answer too.
// The client must put the frames together before it decodes the names.
TEST(FramedFetch, OtherCallsJoinTheFramesOfTheirAnswer) {
  FrameServer server([](const std::string& method, wire::EnvelopeCodec& codec) {
    std::string answer;
    wire::Writer w(answer);
    wire::WriteMessageHeader(w, wire::MessageKind::Response, "KDXDataservice", method);
    w.Presence(true);
    w.Count(2);
    w.String("alpha");
    w.String("beta");
    std::string body;
    wire::FrameWriter writer([&](std::string_view plain, std::string& env) { codec.Seal(plain, env); });
    // The interface name alone is longer than 5 bytes, so the answer is certain to span several
    // frames.
    writer.AppendMessage(answer, 5, body);
    return body;
  });
  Session session;
  ASSERT_TRUE(Connect(session, server.Url()));
  StringList names;
  session.GetTableNames("demo", names);
  EXPECT_EQ(names, (StringList{"alpha", "beta"}));
}

}  // namespace
}  // namespace kdx
