// WriteBlobFromFile and WriteTextBlob: the chunk plan, statuses, bytes on the wire, and
// the failures.
#include "client/blob_routines.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exports/blobs/blob_test_util.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"
#include "support/scripted_server.h"

namespace {

using kdx::blobtest::Pattern;
using kdx::blobtest::PauseLog;
using kdx::blobtest::TempDir;
using kdx::blobtest::Unlocked;
using kdx::blobtest::WriteFile;
using kdx::testing::RecordedRequest;
using kdx::testing::ScriptedServer;

// Checks how WriteBlobFromFile cuts a local file into a start call and chunk calls, how the
// answered statuses steer the upload, and that bytes and parameters arrive unchanged;
// WriteTextBlob, which sends its value in one call, is covered at the end. A test scripts the
// server's answers, writes a file, runs the upload and inspects the recorded requests. The start
// call carries up to 7999 bytes and later chunks up to kMiB each. A chunk shorter than kMiB,
// possibly empty, ends the upload.
constexpr size_t kMiB = 1048576;

// Shows a chunk as "chunk <offset> <length>", so a wrong offset and a wrong size are both visible
// in the event list. The start call has no offset to show.
std::string DescribeWrite(const RecordedRequest& r) {
  if (r.method == "SaveLargeBlobFieldStart") return "start " + r.Text("vDataLength");
  if (r.method == "SaveLargeBlobFieldAddChunk")
    return "chunk " + r.Text("vOffset") + " " + r.Text("vDataLength");
  return r.method;
}

// Gives each test its own server, connected session and scratch directory. Because the server is
// declared first, it is destroyed after the session that talks to it.
class WriteBlobFromFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.Connect(server_.Url())); }

  // Goes to the client routine rather than the session's method so that a pause function can be
  // supplied. A given log records the pauses without sleeping and must stay alive during the call.
  bool Write(const std::string& file, PauseLog* log = nullptr) {
    return kdx::client::WriteBlobFromFile(*kdx::SessionAccess::Module(session_), "demo", "docs",
                                          "id", "42", "body", file,
                                          log ? log->Recorder() : kdx::client::BlobPause{});
  }

  // The bytes the service received, start chunk and later chunks joined in order.
  std::string Received(size_t first) const {
    std::string bytes;
    std::vector<RecordedRequest> requests = server_.Requests();
    for (size_t i = first; i < requests.size(); ++i) {
      // The two calls carry their bytes under different parameter names, vContent2Chunk and
      // vContentChunk, so each needs its own branch.
      if (requests[i].method == "SaveLargeBlobFieldStart")
        bytes += requests[i].Text("vContent2Chunk");
      if (requests[i].method == "SaveLargeBlobFieldAddChunk")
        bytes += requests[i].Text("vContentChunk");
    }
    return bytes;
  }

  ScriptedServer server_;
  kdx::Session session_;
  TempDir dir_;
};

TEST_F(WriteBlobFromFileTest, ChunkPlanFollowsFileSize) {
  struct Case {
    size_t size;
    std::vector<std::string> events;
    bool result;
  };
  // Offsets are the bytes sent so far. 1056575 is 7999 + 1048576: the start call and one full
  // chunk use up the file, so an empty chunk at 1056575 must follow. One byte more makes that last
  // chunk 1 byte long. An empty file sends nothing and returns false, and a start call shorter
  // than 7999 needs no chunk after it.
  const Case cases[] = {
      {0, {}, false},
      {1, {"start 1"}, true},
      // A file that ends on a full chunk is ended by a chunk of zero bytes.
      {7999, {"start 7999", "chunk 7999 0", "pause 15"}, true},
      {8000, {"start 7999", "chunk 7999 1", "pause 15"}, true},
      {1056575,
       {"start 7999", "chunk 7999 1048576", "pause 15", "chunk 1056575 0", "pause 15"},
       true},
      {1056576,
       {"start 7999", "chunk 7999 1048576", "pause 15", "chunk 1056575 1", "pause 15"},
       true},
  };
  // The first element is the status. The other two are there so that a client which kept just the
  // status, or changed the rest, would fail the vBlobPointer check.
  server_.On("SaveLargeBlobFieldStart").Answer(std::vector<int32_t>{0, 77, -9});
  server_.On("SaveLargeBlobFieldAddChunk").Answer(0);
  for (const Case& c : cases) {
    SCOPED_TRACE("file of " + std::to_string(c.size) + " bytes");
    const std::string file = dir_.File("in.bin");
    WriteFile(file, Pattern(c.size));
    // Taken before the upload so that the requests made while connecting do not count in the first
    // case.
    const size_t first = server_.RequestCount();
    PauseLog log(server_);

    EXPECT_EQ(Write(file, &log), c.result);

    EXPECT_EQ(log.Events(DescribeWrite, first), c.events);
    EXPECT_TRUE(Received(first) == Pattern(c.size));
    // Covers this case's chunks alone, because the requests are cleared at the end of each pass.
    for (const RecordedRequest& r : server_.Requests("SaveLargeBlobFieldAddChunk"))
      EXPECT_EQ(r.Text("vBlobPointer"), "[0, 77, -9]");  // the start array, unchanged
    EXPECT_TRUE(Unlocked(file));
    server_.ClearRequests();
  }
}

TEST_F(WriteBlobFromFileTest, StatusesDecideContinuationAndResult) {
  struct Case {
    const char* name;
    int32_t start;
    std::vector<int32_t> chunks;  // answers of the chunk calls, in order
    size_t chunk_calls;
    bool result;
  };
  // The file takes the start call and three chunk calls.
  const Case cases[] = {
      {"start -1", -1, {0}, 0, false},
      {"start -5", -5, {0}, 0, false},
      {"start 0, all 0", 0, {0}, 3, true},
      {"chunk -1 stops", 0, {-1, 0}, 1, false},
      {"chunk -2 then 0 goes on", 0, {-2, 0}, 3, true},
      {"last chunk -2", 0, {0, 0, -2}, 3, false},
      {"positive statuses", 3, {5}, 3, true},
  };
  const std::string file = dir_.File("in.bin");
  // 7999 bytes go with the start call, then two full chunks and a final one of 10 bytes.
  WriteFile(file, Pattern(7999 + 2 * kMiB + 10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.On("SaveLargeBlobFieldStart").Answer(std::vector<int32_t>{c.start});
    auto& chunks = server_.On("SaveLargeBlobFieldAddChunk");
    // Answers are queued in call order, and the last one serves the remaining calls: {0} covers
    // three chunks.
    for (int32_t s : c.chunks) chunks.Answer(s);
    server_.ClearRequests();
    PauseLog log(server_);

    EXPECT_EQ(Write(file, &log), c.result);

    EXPECT_EQ(server_.Count("SaveLargeBlobFieldStart"), 1u);
    EXPECT_EQ(server_.Count("SaveLargeBlobFieldAddChunk"), c.chunk_calls);
    // A pause follows every chunk call, the one whose status ends the upload included.
    size_t pauses = 0;
    // Adds 1 for each event that equals the pause text.
    for (const std::string& e : log.Events(DescribeWrite)) pauses += e == "pause 15";
    EXPECT_EQ(pauses, c.chunk_calls);
    EXPECT_TRUE(Unlocked(file));
  }
}

TEST_F(WriteBlobFromFileTest, StartAnswerWithoutStatusRaises) {
  struct Case {
    const char* name;
    bool null_array;
    std::string text;
  };
  // An empty array and a null one must fail with different messages, since one has no element 0 to
  // read as the status and the other is no array.
  const Case cases[] = {
      {"empty array", false, "Array index out of bounds (0)."},
      {"null array", true,
       "The service returned no upload handle (null array) from SaveLargeBlobFieldStart."},
  };
  const std::string file = dir_.File("in.bin");
  // More than 7999 bytes, so a chunk call would follow if the missing status were taken for
  // success.
  WriteFile(file, Pattern(9000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.null_array) {
      server_.On("SaveLargeBlobFieldStart").Answer(nullptr);
    } else {
      server_.On("SaveLargeBlobFieldStart").Answer(std::vector<int32_t>{});
    }
    server_.ClearRequests();
    try {
      Write(file);
      ADD_FAILURE() << "no exception";
    } catch (const kdx::Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(server_.Count("SaveLargeBlobFieldAddChunk"), 0u);
    EXPECT_TRUE(Unlocked(file));
  }
}

TEST_F(WriteBlobFromFileTest, EveryByteValueTravelsUnchanged) {
  std::string bytes;
  for (int round = 0; round < 40; ++round)  // 10,240 bytes: the start chunk and one more
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  // Line-end bytes in mixed order, which a text-mode read or write could alter. They bring the
  // file to 10244 bytes, leaving 2245 for the single chunk.
  bytes += "\r\n\n\r";
  const std::string file = dir_.File("bytes.bin");
  WriteFile(file, bytes);
  server_.On("SaveLargeBlobFieldStart").Answer(std::vector<int32_t>{0});
  server_.On("SaveLargeBlobFieldAddChunk").Answer(0);
  const size_t first = server_.RequestCount();

  EXPECT_TRUE(Write(file));

  ASSERT_EQ(server_.Count("SaveLargeBlobFieldAddChunk"), 1u);
  EXPECT_EQ(server_.Requests("SaveLargeBlobFieldStart").at(0).Get<std::string>("vContent2Chunk"),
            bytes.substr(0, 7999));
  EXPECT_EQ(server_.Requests("SaveLargeBlobFieldAddChunk").at(0).Get<std::string>("vContentChunk"),
            bytes.substr(7999));
  EXPECT_TRUE(Received(first) == bytes);
}

TEST_F(WriteBlobFromFileTest, RequestsCarryTheMappedParameters) {
  server_.On("SaveLargeBlobFieldStart").Answer(std::vector<int32_t>{0});
  server_.On("SaveLargeBlobFieldAddChunk").Answer(0);
  const std::string file = dir_.File("in.bin");
  // One byte beyond the start call, the smallest size that also produces a chunk carrying data.
  WriteFile(file, Pattern(8000));
  ASSERT_TRUE(Write(file));

  RecordedRequest start = server_.Requests("SaveLargeBlobFieldStart").at(0);
  EXPECT_EQ(start.Text("vDataName"), "demo");
  EXPECT_EQ(start.Text("vTableName"), "docs");
  EXPECT_EQ(start.Text("vFieldName1"), "id");
  EXPECT_EQ(start.Text("vFieldName2"), "body");
  EXPECT_EQ(start.Text("vContent1"), "42");
  RecordedRequest chunk = server_.Requests("SaveLargeBlobFieldAddChunk").at(0);
  EXPECT_EQ(chunk.Text("vDataName"), "demo");
  EXPECT_EQ(chunk.Text("vTableName"), "docs");
  EXPECT_EQ(chunk.Text("vFieldName2"), "body");
}

TEST_F(WriteBlobFromFileTest, ServiceFailureMidwayPassesThroughAndClosesFile) {
  server_.On("SaveLargeBlobFieldStart").Answer(std::vector<int32_t>{0});
  // The first chunk is accepted and the second raises. The file has data for three full chunks, so
  // a count of 2 below shows that the upload stopped at the failure and did not retry.
  server_.On("SaveLargeBlobFieldAddChunk").Answer(0).Raise("EDatabaseError", "disk is full");
  const std::string file = dir_.File("in.bin");
  WriteFile(file, Pattern(7999 + 3 * kMiB));
  try {
    Write(file);
    ADD_FAILURE() << "no exception";
  } catch (const kdx::ServerException& e) {
    EXPECT_EQ(std::string(e.what()), "An exception was raised on the server: disk is full");
    EXPECT_EQ(e.ClassName(), "EDatabaseError");
  }
  EXPECT_EQ(server_.Count("SaveLargeBlobFieldAddChunk"), 2u);
  EXPECT_TRUE(Unlocked(file));
}

TEST_F(WriteBlobFromFileTest, UnopenableFileFailsBeforeAnyRemoteCall) {
  struct Case {
    std::string file;
    std::string text;
  };
  const std::string dir = dir_.path().string();
  // The message shows the normalized path, with "sub/.." folded away. A directory has to be
  // refused too, although Linux lets one be opened read-only.
  const Case cases[] = {
      {dir + "/missing.bin",
       "Cannot open file \"" + dir + "/missing.bin\". No such file or directory"},
      {dir + "/sub/../missing.bin",
       "Cannot open file \"" + dir + "/missing.bin\". No such file or directory"},
      {dir, "Cannot open file \"" + dir + "\". Is a directory"},
  };
  const size_t before = server_.RequestCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      Write(c.file);
      ADD_FAILURE() << "no exception";
    } catch (const kdx::FileException& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // No request was added, so the file is opened before the service hears of the upload.
  EXPECT_EQ(server_.RequestCount(), before);
}

// Calls the session's own WriteTextBlob; no pause function or scratch file is needed, as the value
// is passed in memory.
class WriteTextBlobTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.Connect(server_.Url())); }
  ScriptedServer server_;
  kdx::Session session_;
};

TEST_F(WriteTextBlobTest, TrueWhateverIntegerTheServiceAnswers) {
  const char raw[] = "line 1\r\nnul \0 and \xC3\xA9 \xFF";
  // The explicit length keeps the text after the embedded NUL, and the -1 drops the literal's
  // terminator. The final \xFF is not valid UTF-8, so a re-encoding on the way would show.
  const std::string content(raw, sizeof raw - 1);
  // Unlike a file upload, where -1 means failure, the answered integer has no effect here; failure
  // is reported by an exception, as the next test checks.
  for (int32_t answer : {0, -1, 7}) {
    SCOPED_TRACE(answer);
    server_.On("SaveTextField").Answer(answer);
    server_.ClearRequests();
    EXPECT_TRUE(session_.WriteTextBlob("demo", "docs", "id", "42", "body", content));
    ASSERT_EQ(server_.Count("SaveTextField"), 1u);
    RecordedRequest r = server_.Requests("SaveTextField").at(0);
    EXPECT_EQ(r.Text("vDataName"), "demo");
    EXPECT_EQ(r.Text("vTableName"), "docs");
    EXPECT_EQ(r.Text("vFieldName1"), "id");
    EXPECT_EQ(r.Text("vFieldName2"), "body");
    EXPECT_EQ(r.Text("vContent1"), "42");
    EXPECT_EQ(r.Get<std::string>("vContent2"), content);
  }
}

TEST_F(WriteTextBlobTest, ServiceExceptionPassesThrough) {
  server_.On("SaveTextField").Raise("EDatabaseError", "no such column: body");
  try {
    session_.WriteTextBlob("demo", "docs", "id", "42", "body", "x");
    ADD_FAILURE() << "no exception";
  } catch (const kdx::ServerException& e) {
    EXPECT_EQ(std::string(e.what()), "An exception was raised on the server: no such column: body");
  }
}

}  // namespace
