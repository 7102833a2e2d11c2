// The five large-field exports at the library boundary: the not-connected check, the
// text and binary variants behaving as one, and the exclusive hold on local files.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "exports/blobs/blob_test_util.h"
#include "kdx/KDXServiceIF.h"
#include "support/scripted_server.h"

namespace {

using kdx::blobtest::Pattern;
using kdx::blobtest::ReadFile;
using kdx::blobtest::TempDir;
using kdx::blobtest::Unlocked;
using kdx::blobtest::WriteFile;
using kdx::testing::RecordedRequest;
using kdx::testing::ScriptedServer;

// Sizes built on this, such as kMiB + 3, are chosen so that a read does not fit in a single piece.
constexpr int32_t kMiB = 1048576;

// What distinguishes one request from another on the wire.
std::vector<std::string> Summary(const std::vector<RecordedRequest>& requests) {
  // Each entry is the method name followed by its arguments in wire order, as in "Method a=1 b=2".
  // The entries keep arrival order, so comparing two summaries also compares the sequence of
  // calls. Indexing texts by the position in names relies on the two running in parallel.
  std::vector<std::string> out;
  for (const RecordedRequest& r : requests) {
    std::string line = r.method;
    for (size_t i = 0; i < r.names.size(); ++i) line += " " + r.names[i] + "=" + r.texts[i];
    out.push_back(line);
  }
  return out;
}

TEST(BlobExports, NotConnectedFailsBeforeTouchingTheFile) {
  TempDir dir;
  const std::string out = dir.File("out.bin");
  const std::string in = dir.File("in.bin");
  // The upload source exists, so a missing file cannot be the reason an upload case throws.
  WriteFile(in, "keep");
  kdx::Session session;
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // The lambdas capture the session and both paths by reference, so these locals must be declared
  // before the table and outlive it.
  const Case cases[] = {
      {"ReadTextBlobToFile",
       [&] { session.ReadTextBlobToFile("demo", "docs", "id", "1", "body", out); }},
      {"ReadBinaryBlobToFile",
       [&] { session.ReadBinaryBlobToFile("demo", "docs", "id", "1", "body", out); }},
      {"WriteTextBlob", [&] { session.WriteTextBlob("demo", "docs", "id", "1", "body", "x"); }},
      {"WriteTextBlobFromFile",
       [&] { session.WriteTextBlobFromFile("demo", "docs", "id", "1", "body", in); }},
      {"WriteBinaryBlobFromFile",
       [&] { session.WriteBinaryBlobFromFile("demo", "docs", "id", "1", "body", in); }},
      {"free ReadBinaryBlobToFile",
       [&] { kdx::ReadBinaryBlobToFile("demo", "docs", "id", "1", "body", out); }},
      {"free WriteBinaryBlobFromFile",
       [&] { kdx::WriteBinaryBlobFromFile("demo", "docs", "id", "1", "body", in); }},
  };
  // The free functions share one library-wide session that outlasts a test; dropping it here makes
  // the last two cases start unconnected whatever ran before.
  kdx::Disconnect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const kdx::Exception& e) {
      EXPECT_EQ(std::string(e.what()), "You have not connected to the database");
    }
    // Checked after each case, so an output file left behind is reported under the name of the
    // first call that created it.
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_TRUE(Unlocked(in));
  }
}

TEST(BlobExports, TextAndBinaryReadsSendSameRequestsAndWriteSameFile) {
  ScriptedServer server;
  // The client halves the reported length: 2 * (1048576 + 3) = 2097158 stands for a file of
  // 1048579 bytes.
  server.On("GetBlobLength").Answer(2 * (kMiB + 3));
  // Each answer is generated from the request's own vLength and vStartPos, so the pieces join into
  // Pattern(kMiB + 3) when the client asks for consecutive ranges and writes them in order.
  server.On("ReadLargeTextField").AnswerWith([](const RecordedRequest& r, kdx::wire::Writer& w) {
    w.Binary(Pattern(static_cast<size_t>(r.Get<int32_t>("vLength")),
                     static_cast<size_t>(r.Get<int32_t>("vStartPos"))));
  });
  kdx::Session session;
  ASSERT_TRUE(session.Connect(server.Url()));
  TempDir dir;

  // Drops what Connect recorded, leaving only the transfer's own requests in the summary.
  server.ClearRequests();
  EXPECT_TRUE(
      session.ReadTextBlobToFile("demo", "docs", "id", "O'Brien", "body", dir.File("text.bin")));
  std::vector<std::string> text_requests = Summary(server.Requests());
  server.ClearRequests();
  EXPECT_TRUE(session.ReadBinaryBlobToFile("demo", "docs", "id", "O'Brien", "body",
                                           dir.File("binary.bin")));

  EXPECT_EQ(Summary(server.Requests()), text_requests);
  // One GetBlobLength and two ReadLargeTextField calls. The fixed count also keeps the equality
  // above from passing on two empty lists.
  EXPECT_EQ(text_requests.size(), 3u);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(ReadFile(dir.File("text.bin")) == ReadFile(dir.File("binary.bin")));
  EXPECT_TRUE(ReadFile(dir.File("text.bin")) == Pattern(kMiB + 3));
}

TEST(BlobExports, TextAndBinaryWritesSendSameRequests) {
  ScriptedServer server;
  server.On("SaveLargeBlobFieldStart").Answer(std::vector<int32_t>{0, 5});
  server.On("SaveLargeBlobFieldAddChunk").Answer(0);
  kdx::Session session;
  ASSERT_TRUE(session.Connect(server.Url()));
  TempDir dir;
  const std::string file = dir.File("in.bin");
  WriteFile(file, Pattern(9000));

  server.ClearRequests();
  EXPECT_TRUE(session.WriteTextBlobFromFile("demo", "docs", "id", "7", "body", file));
  std::vector<std::string> text_requests = Summary(server.Requests());
  server.ClearRequests();
  EXPECT_TRUE(session.WriteBinaryBlobFromFile("demo", "docs", "id", "7", "body", file));

  EXPECT_EQ(Summary(server.Requests()), text_requests);
  // The 9000 bytes need one SaveLargeBlobFieldStart and one SaveLargeBlobFieldAddChunk.
  EXPECT_EQ(text_requests.size(), 2u);
}

TEST(BlobExports, FreeFunctionsUseTheLibrarySession) {
  ScriptedServer server;
  // Halved to 3, the length of "abc".
  server.On("GetBlobLength").Answer(6);
  server.On("ReadLargeTextField").Answer(std::string("abc"));
  server.On("SaveLargeBlobFieldStart").Answer(std::vector<int32_t>{1});
  server.On("SaveTextField").Answer(0);
  TempDir dir;
  ASSERT_TRUE(kdx::Connect(server.Url()));
  EXPECT_TRUE(kdx::ReadTextBlobToFile("demo", "docs", "id", "1", "body", dir.File("a")));
  EXPECT_TRUE(kdx::ReadBinaryBlobToFile("demo", "docs", "id", "1", "body", dir.File("b")));
  // The uploads take the files the two reads above have just created, so the reads must come
  // first.
  EXPECT_TRUE(kdx::WriteTextBlobFromFile("demo", "docs", "id", "1", "body", dir.File("a")));
  EXPECT_TRUE(kdx::WriteBinaryBlobFromFile("demo", "docs", "id", "1", "body", dir.File("b")));
  EXPECT_TRUE(kdx::WriteTextBlob("demo", "docs", "id", "1", "body", "abc"));
  // Ends the library session while the server still exists and leaves no connection behind for
  // other tests.
  kdx::Disconnect();
  EXPECT_EQ(ReadFile(dir.File("a")), "abc");
  // One start for each file upload; WriteTextBlob goes through SaveTextField instead and adds
  // none.
  EXPECT_EQ(server.Count("SaveLargeBlobFieldStart"), 2u);
  EXPECT_EQ(server.Count("SaveTextField"), 1u);
}

// One session holds a file mid-transfer (its first remote call is kept waiting) while a
// second session's transfer tries the same file.
class FileHoldTest : public ::testing::Test {
 protected:
  // Both sessions connect up front, so no connection traffic is mistaken for the holder's first
  // transfer request.
  void SetUp() override {
    ASSERT_TRUE(holder_.Connect(server_.Url()));
    ASSERT_TRUE(other_.Connect(server_.Url()));
  }

  // Runs `hold` on a thread, waits until its first remote call has reached the server,
  // runs `contend` on this thread, then waits for `hold` to end.
  void WhileHeld(const std::function<void()>& hold, const std::function<void()>& contend) {
    // Taken before the thread starts: a later count could already include the request of `hold`,
    // and the wait would then look for a second one.
    const size_t before = server_.RequestCount();
    std::thread t(hold);
    ASSERT_TRUE(server_.WaitForRequests(before + 1, std::chrono::seconds(30)));
    contend();
    // The join also makes results that `hold` stored through captured references readable by the
    // caller.
    t.join();
  }

  // Declared first and therefore destroyed last, after both sessions connected to it.
  ScriptedServer server_;
  kdx::Session holder_;
  kdx::Session other_;
  TempDir dir_;
};

TEST_F(FileHoldTest, UploadCannotOpenFileBeingReadInto) {
  // The delay keeps holder_ waiting with the file open while other_ tries it. The length 4 halves
  // to the 2 bytes of "ab".
  server_.On("GetBlobLength").After(std::chrono::milliseconds(1000)).Answer(4);
  server_.On("ReadLargeTextField").Answer(std::string("ab"));
  const std::string file = dir_.File("shared.bin");
  WriteFile(file, "old");  // a file not there yet cannot be opened at all
  // Starts as the opposite of the expected result, so the check fails if the call never assigns
  // it.
  bool held_result = false;
  WhileHeld(
      [&] { held_result = holder_.ReadBinaryBlobToFile("demo", "docs", "id", "1", "body", file); },
      [&] {
        try {
          other_.WriteBinaryBlobFromFile("demo", "docs", "id", "1", "body", file);
          ADD_FAILURE() << "no exception";
        } catch (const kdx::FileException& e) {
          // The ending is the system's text for EAGAIN: the second open is refused at once instead
          // of waiting for the holder to finish.
          EXPECT_EQ(std::string(e.what()),
                    "Cannot open file \"" + file + "\". Resource temporarily unavailable");
        }
      });
  EXPECT_TRUE(held_result);
  // The refusal comes before anything is sent to the server.
  EXPECT_EQ(server_.Count("SaveLargeBlobFieldStart"), 0u);
  // The new content is shorter than "old", so a file that was not truncated would read "abd".
  EXPECT_EQ(ReadFile(file), "ab");
  EXPECT_TRUE(Unlocked(file));
}

TEST_F(FileHoldTest, ReadCannotReplaceFileBeingUploaded) {
  // The -1 makes the held upload return false, so this test also covers releasing the file after a
  // failed transfer.
  server_.On("SaveLargeBlobFieldStart")
      .After(std::chrono::milliseconds(1000))
      .Answer(std::vector<int32_t>{-1});
  const std::string file = dir_.File("shared.bin");
  WriteFile(file, Pattern(8000));
  bool held_result = true;
  WhileHeld(
      [&] {
        held_result = holder_.WriteBinaryBlobFromFile("demo", "docs", "id", "1", "body", file);
      },
      [&] {
        try {
          // A read opens its target for writing, hence "Cannot create" here where the refused
          // upload reports "Cannot open".
          other_.ReadTextBlobToFile("demo", "docs", "id", "1", "body", file);
          ADD_FAILURE() << "no exception";
        } catch (const kdx::FileException& e) {
          EXPECT_EQ(std::string(e.what()),
                    "Cannot create file \"" + file + "\". Resource temporarily unavailable");
        }
        EXPECT_TRUE(ReadFile(file) == Pattern(8000));  // not truncated by the refused open
      });
  EXPECT_FALSE(held_result);
  // The target is opened before the length is requested, so the refused read leaves no request
  // behind.
  EXPECT_EQ(server_.Count("GetBlobLength"), 0u);
  EXPECT_TRUE(Unlocked(file));
}

}  // namespace
