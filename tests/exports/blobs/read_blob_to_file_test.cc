// ReadBlobToFile: the piece plan, what lands in the file, and the failures.
#include "client/blob_routines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "exports/blobs/blob_test_util.h"
#include "exports/session_internal.h"
#include "kdx/KDXServiceIF.h"
#include "support/scripted_server.h"

namespace {

using kdx::blobtest::Pattern;
using kdx::blobtest::PauseLog;
using kdx::blobtest::ReadFile;
using kdx::blobtest::TempDir;
using kdx::blobtest::Unlocked;
using kdx::blobtest::WriteFile;
using kdx::testing::RecordedRequest;
using kdx::testing::ScriptedServer;

// Drives ReadBlobToFile against a scripted server and checks which pieces it requests, what lands
// in the file and what a failure leaves behind. SetUp connects the session; a test then scripts
// GetBlobLength and ReadLargeTextField, calls Read, and compares the recorded requests and the
// file on disk with what it expects. The scripts must be in place before Read, because the whole
// transfer runs inside that call. The expected plans halve the reported length and cut the result
// into pieces of at most kMiB.
constexpr int32_t kMiB = 1048576;

// Gives the short text used in the expected event lists, such as "piece 0 1048576". Other methods
// yield their bare name, so an unexpected call shows up as a mismatch too.
std::string DescribeRead(const RecordedRequest& r) {
  if (r.method == "ReadLargeTextField")
    return "piece " + r.Text("vStartPos") + " " + r.Text("vLength");
  return r.method;
}

// Answers every piece with exactly the bytes asked for: Pattern's slice at vStartPos.
void ServePatternPieces(ScriptedServer& server) {
  // Pattern(n, from) equals the n bytes found at `from` in a longer Pattern, so pieces requested
  // at the right positions and appended in order join into one Pattern starting at 0.
  server.On("ReadLargeTextField").AnswerWith([](const RecordedRequest& r, kdx::wire::Writer& w) {
    w.Binary(Pattern(static_cast<size_t>(r.Get<int32_t>("vLength")),
                     static_cast<size_t>(r.Get<int32_t>("vStartPos"))));
  });
}

class ReadBlobToFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.Connect(server_.Url())); }

  // Calls the client routine directly so that a pause function can be passed in. With a log the
  // pauses are recorded instead of slept; the recorder points into the log, which must therefore
  // outlive the call.
  bool Read(const std::string& file, PauseLog* log = nullptr) {
    return kdx::client::ReadBlobToFile(*kdx::SessionAccess::Module(session_), "demo", "docs", "id",
                                       "42", "body", file,
                                       log ? log->Recorder() : kdx::client::BlobPause{});
  }

  // Declared before the session, so it is destroyed after it and the session does not outlive its
  // server.
  ScriptedServer server_;
  kdx::Session session_;
  TempDir dir_;
};

TEST_F(ReadBlobToFileTest, PiecePlanFollowsHalvedLength) {
  struct Case {
    int32_t length;
    std::vector<std::pair<int32_t, int32_t>> pieces;  // (position, length)
  };
  // The length is halved with integer division and nothing is requested unless the half is
  // positive: 1 gives 0 and no piece, 5 gives 2. 2097154 gives 1048577, which is one full piece
  // and a second one of 1 byte at position 1048576.
  const Case cases[] = {
      {-3, {}},
      {0, {}},
      {1, {}},
      {2, {{0, 1}}},
      {5, {{0, 2}}},
      {2097152, {{0, kMiB}}},
      {2097154, {{0, kMiB}, {kMiB, 1}}},
  };
  ServePatternPieces(server_);
  for (const Case& c : cases) {
    SCOPED_TRACE("L = " + std::to_string(c.length));
    const std::string file = dir_.File("out.bin");
    WriteFile(file, "stale content that must go");  // replaced even when no piece comes
    // Events counts from request 0 here, so requests of the connection or an earlier case must be
    // gone.
    server_.ClearRequests();
    server_.On("GetBlobLength").Answer(c.length);
    PauseLog log(server_);

    EXPECT_TRUE(Read(file, &log));

    std::vector<std::string> expected = {"GetBlobLength"};
    size_t total = 0;
    for (auto [pos, len] : c.pieces) {
      expected.push_back("piece " + std::to_string(pos) + " " + std::to_string(len));
      // A pause is expected after the last piece as well, not just between pieces.
      expected.push_back("pause 10");
      total += static_cast<size_t>(len);
    }
    EXPECT_EQ(log.Events(DescribeRead), expected);
    // Compared as a bool so that a mismatch prints the size rather than a megabyte of binary data.
    EXPECT_TRUE(ReadFile(file) == Pattern(total)) << "file size " << ReadFile(file).size();
    EXPECT_TRUE(Unlocked(file));
  }
}

TEST_F(ReadBlobToFileTest, ShortPieceStillMovesNextPositionByFullPiece) {
  // Halves to 1048581, hence pieces of 1048576 and 5 bytes. The first answer holds 3 bytes, yet
  // the second request must still start at 1048576, not at 3, while the file simply joins the
  // answers.
  server_.On("GetBlobLength").Answer(2 * (kMiB + 5));
  server_.On("ReadLargeTextField").Answer(std::string("abc")).Answer(std::string("12345"));
  PauseLog log(server_);
  const size_t first = server_.RequestCount();
  const std::string file = dir_.File("short.bin");

  EXPECT_TRUE(Read(file, &log));

  EXPECT_EQ(log.Events(DescribeRead, first),
            (std::vector<std::string>{"GetBlobLength", "piece 0 1048576", "pause 10",
                                      "piece 1048576 5", "pause 10"}));
  EXPECT_EQ(ReadFile(file), "abc12345");
}

TEST_F(ReadBlobToFileTest, LongerPieceIsAppendedWhole) {
  // Plans a single 2-byte piece; the 19 bytes answered must be kept whole, not cut to the
  // requested length.
  server_.On("GetBlobLength").Answer(4);
  server_.On("ReadLargeTextField").Answer(std::string("more than two bytes"));
  const std::string file = dir_.File("long.bin");
  EXPECT_TRUE(Read(file));
  EXPECT_EQ(ReadFile(file), "more than two bytes");
}

TEST_F(ReadBlobToFileTest, RequestsCarryTheMappedParameters) {
  server_.On("GetBlobLength").Answer(4);
  server_.On("ReadLargeTextField").Answer(std::string("xy"));
  const size_t first = server_.RequestCount();
  ASSERT_TRUE(Read(dir_.File("p.bin")));

  std::vector<RecordedRequest> requests = server_.Requests();
  // One length call and one piece. Counting from `first` skips the requests made while connecting,
  // which the parameter checks below do not apply to.
  ASSERT_EQ(requests.size(), first + 2);
  for (size_t i = first; i < requests.size(); ++i) {
    const RecordedRequest& r = requests[i];
    SCOPED_TRACE(r.method);
    EXPECT_EQ(r.Text("vDataName"), "demo");
    EXPECT_EQ(r.Text("vTableName"), "docs");
    EXPECT_EQ(r.Text("vContentFieldName"), "body");
    EXPECT_EQ(r.Text("vReferenceFieldName"), "id");
    const kdx::Variant& ref = r.Get<kdx::Variant>("vReferenceValue");
    EXPECT_EQ(ref.Type(), kdx::VariantType::String);
    EXPECT_EQ(ref.ToString(), "42");
  }
}

// A failure ends the transfer with the failure's own exception; the target is as it was
// (its old bytes, or still absent) and no temporary file is left beside it.
TEST_F(ReadBlobToFileTest, FailureLeavesTheTargetAsItWas) {
  struct Case {
    const char* name;
    int failing_call;  // 0: GetBlobLength, k: piece k
    bool null_piece;
    std::string text;
  };
  const Case cases[] = {
      {"GetBlobLength raises", 0, false,
       "An exception was raised on the server: no such table: docs"},
      {"second piece raises", 2, false,
       "An exception was raised on the server: no such table: docs"},
      {"second piece null", 2, true,
       "The service returned no data for the piece at position 1048576 of the field."},
      {"first piece null", 1, true,
       "The service returned no data for the piece at position 0 of the field."},
  };
  for (const bool existed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (existed ? ", existing file" : ", no file"));
      if (c.failing_call == 0) {
        server_.On("GetBlobLength").Raise("EDatabaseError", "no such table: docs");
      } else {
        server_.On("GetBlobLength").Answer(2 * (2 * kMiB));  // three pieces planned
      }
      auto& pieces = server_.On("ReadLargeTextField");
      // The first piece succeeds, so the failure comes when data has already arrived and the
      // target must still be untouched.
      if (c.failing_call == 2) pieces.Answer(std::string("first"));
      if (c.null_piece) {
        pieces.Answer(nullptr);
      } else {
        pieces.Raise("EDatabaseError", "no such table: docs");
      }
      const std::string file = dir_.File("precious.bin");
      std::filesystem::remove(file);
      if (existed) WriteFile(file, "precious");
      server_.ClearRequests();

      try {
        Read(file);
        ADD_FAILURE() << "no exception";
      } catch (const kdx::Exception& e) {
        EXPECT_EQ(std::string(e.what()), c.text);
      }
      if (existed) {
        EXPECT_EQ(ReadFile(file), "precious");
        EXPECT_TRUE(Unlocked(file));
      } else {
        EXPECT_FALSE(std::filesystem::exists(file));
      }
      // Counts the directory's entries: the old target alone, or nothing, so a leftover temporary
      // file of whatever name would show.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                              std::filesystem::directory_iterator()),
                existed ? 1 : 0);
      // A failure at piece k means exactly k piece calls: no retry and no later piece. It is 0
      // when the length call raises.
      EXPECT_EQ(server_.Count("ReadLargeTextField"), static_cast<size_t>(c.failing_call));
    }
  }
}

TEST_F(ReadBlobToFileTest, UncreatableFileFailsBeforeAnyRemoteCall) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  struct Case {
    std::string file;
    std::string text;
  };
  // The messages name the absolute, normalized path: "sub/.." is folded away and the working
  // directory put in front, while "/./" shrinks to "/".
  const Case cases[] = {
      {"kdx-no-such-dir/sub/../out.bin", "Cannot create file \"" +
                                             (cwd / "kdx-no-such-dir/out.bin").string() +
                                             "\". No such file or directory"},
      {dir_.path().string() + "/./",
       "Cannot create file \"" + dir_.path().string() + "/\". Is a directory"},
  };
  const size_t before = server_.RequestCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      Read(c.file);
      ADD_FAILURE() << "no exception";
    } catch (const kdx::FileException& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  EXPECT_EQ(server_.RequestCount(), before);
}

}  // namespace
