// The reference service's framed fetch when its spill file cannot be read back half way
// (an I/O error, a file shorter than what was written): the frames already sent carry the
// rows so far, exactly as the whole answer has them, and an abort frame ends the answer
// with the reason as a server error; the client raises it and keeps nothing of the rows,
// the spill file is freed, and the service serves the next fetch. A whole answer (no
// frames asked for) larger than the service seals in memory is sealed from its spill into
// another: a client reads it as it reads the frames, and a spill that fails on the way is a
// server error as well.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "support/service_fixture.h"
#include "exports/datasets/stream_util.h"
#include "kdx/KDXServiceIF.h"
#include "kdx/settings.h"
#include "server/server.h"
#include "server/spill.h"
#include "support/wait.h"
#include "wire/codec.h"
#include "wire/envelope.h"
#include "wire/frames.h"
#include "wire/message.h"

namespace kdx {
namespace {

constexpr int kRows = 20000;
constexpr const char* kQuery = "SELECT * FROM t ORDER BY i";
constexpr size_t kFrameBytes = 64 * 1024;
// Where reading the spill back fails: past its first MiB, well inside the file (the result
// is about 6 MiB; a spill keeps 4 MiB in memory before it moves to a file).
constexpr uint64_t kFaultAt = uint64_t{1} << 20;
constexpr const char* kReadError = "Cannot read the answer's temporary file: Input/output error";

// The spill's file reader while a test runs: ::pread, except that a read reaching past
// `fail_from` fails with `fault` (0: the file ends there).
std::atomic<uint64_t> fail_from{UINT64_MAX};
std::atomic<int> fault{0};
std::mutex read_mu;
std::string read_path;  // what the last file read was open as (/proc/self/fd)

ssize_t FaultyRead(int fd, void* into, size_t n, off_t at) {
  char link[PATH_MAX];
  const ssize_t len =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
  {
    std::lock_guard l(read_mu);
    read_path.assign(link, len > 0 ? static_cast<size_t>(len) : 0);
  }
  if (static_cast<uint64_t>(at) + n > fail_from.load()) {
    if (fault.load() == 0) return 0;
    errno = fault.load();
    return -1;
  }
  return ::pread(fd, into, n, at);
}

class SpillFault : public testing::SessionFixture {
 protected:
  void SetUp() override {
    StartService("kdx-spill-fault-test", 2, kFrameBytes);
    session_ = Open();
    session_->ExecSQL("main", "CREATE TABLE t (i INTEGER, s TEXT)");
    session_->ExecSQL("main", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < " + std::to_string(kRows) + ") "
                              "INSERT INTO t SELECT i, printf('%08d %-291s', i, 'x') FROM n");
    server::Spill::SetFileReaderForTesting(&FaultyRead);
  }
  void TearDown() override {
    server::Spill::SetFileReaderForTesting(nullptr);
    fail_from = UINT64_MAX;
    session_.reset();
    SessionFixture::TearDown();
  }

  // A session that takes streamed answers.
  std::unique_ptr<Session> Open() { return SessionFixture::Open(true); }

  std::string Staging() const { return (dir_ / "kdx-staging").string() + "/"; }

  // Files of the staging folder this process holds open.
  int SpillFilesOpen() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
      if (!link_ec && target.rfind(Staging(), 0) == 0) ++n;
    }
    return n;
  }

  // The fault happened on a file of the staging folder, that file is closed now, and the
  // service answers the same fetch in full.
  void ExpectSpillFreedAndServiceHealthy() {
    {
      std::lock_guard l(read_mu);
      EXPECT_EQ(read_path.rfind(Staging(), 0), 0u) << read_path;
      EXPECT_NE(read_path.find("(deleted)"), std::string::npos) << read_path;
    }
    EXPECT_TRUE(testing::WaitUntil([&] { return SpillFilesOpen() == 0; }, std::chrono::seconds(30)));
    EXPECT_TRUE(testing::WaitUntil([&] { return server_->calls_in_progress() == 0; },
                                   std::chrono::seconds(30)));
    fail_from = UINT64_MAX;
    ClientDataSet ds;
    ASSERT_TRUE(session_->GetDataset("main", kQuery, ds));
    EXPECT_EQ(ds.RecordCount(), kRows);
    ds.MoveTo(kRows - 1);
    EXPECT_EQ(ds.Value(0).ToString(), std::to_string(kRows));
    EXPECT_EQ(SpillFilesOpen(), 0);
  }

  std::unique_ptr<Session> session_;
};

TEST_F(SpillFault, AReadErrorEndsTheFramesWithAnAbortAfterTheRowsSentSoFar) {
  wire::EnvelopeCodec codec(std::make_shared<const wire::EnvelopeKeys>(kDefaultKeyText),
                            wire::EnvelopeOptions{});
  std::string request;
  wire::Writer w(request);
  wire::WriteMessageHeader(w, wire::MessageKind::Request, "KDXDataservice", "GetDataAndSchema");
  w.String("main");
  w.String(kQuery);
  w.Int32(-1);
  httplib::Client http("127.0.0.1", server_->port());
  http.set_read_timeout(60, 0);
  // The whole answer, for the bytes the frames must carry.
  auto whole = http.Post("/BIN", codec.Seal(request), "application/octet-stream");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  const std::string message = codec.Open(whole->body);

  fail_from = kFaultAt;
  fault = EIO;
  auto framed = http.Post("/BIN", {{"Accept", wire::kFramesContentType}}, codec.Seal(request),
                          "application/octet-stream");
  ASSERT_TRUE(framed);
  ASSERT_EQ(framed->status, 200);
  ASSERT_EQ(framed->get_header_value("Content-Type"), wire::kFramesContentType);

  std::string received;
  wire::FrameReader reader([&](std::string_view env, std::string& plain) { codec.Open(env, plain); },
                           {uint64_t{1} << 30, uint64_t{1} << 30},
                           [&](std::string_view bytes) { received.append(bytes); });
  try {
    reader.Push(framed->body);
    FAIL() << "no abort frame; " << reader.frames_read() << " frames";
  } catch (const ServerException& e) {
    EXPECT_EQ(e.ClassName(), "EKDXServerError");
    EXPECT_EQ(e.ServerMessage(), kReadError);
  }
  // The abort frame ended the body: all of it was read, the frames before it hold the
  // answer's bytes up to the fault exactly, rows included.
  EXPECT_TRUE(reader.complete());
  EXPECT_GT(reader.frames_read(), 2u);
  EXPECT_GT(received.size(), kFaultAt - kFrameBytes);
  EXPECT_LE(received.size(), kFaultAt + kFrameBytes);
  EXPECT_TRUE(received == message.substr(0, received.size())) << "the frames' bytes differ";

  ExpectSpillFreedAndServiceHealthy();
}

TEST_F(SpillFault, AFileEndingEarlyFailsTheFetchWithNothingHalfLoaded) {
  ClientDataSet ds = datasettest::HostDataset();
  fail_from = kFaultAt;
  fault = 0;  // the file ends there
  try {
    session_->GetDataset("main", kQuery, ds);
    FAIL() << "no exception";
  } catch (const ServerException& e) {
    EXPECT_EQ(e.ClassName(), "EKDXServerError");
    EXPECT_EQ(e.ServerMessage(), kReadError);
  }
  EXPECT_FALSE(ds.Active());
  EXPECT_TRUE(ds.FieldDefs().empty());
  EXPECT_EQ(ds.RecordCount(), 0);

  ExpectSpillFreedAndServiceHealthy();
}

// Rows that do not compress (about 8.5 MiB): the sealed envelope is as large as the fetch's
// spill, so both go to files. Today's client reads the whole answer, in either cipher, as
// the same rows as the frames carry, and every spill file is closed after.
TEST_F(SpillFault, AWholeAnswerIsSealedFromItsSpillAndReadsAsTheFramedOne) {
  session_->ExecSQL("main", "CREATE TABLE r (i INTEGER, b BLOB)");
  session_->ExecSQL("main", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < 12000) INSERT INTO r SELECT i, randomblob(700) FROM n");
  const auto rows = [](ClientDataSet& ds) {
    std::string out;
    for (ds.First(); !ds.Eof(); ds.Next()) out += ds.Value(0).ToString() + ":" + ds.Value(1).ToString() + "\n";
    return out;
  };
  ClientDataSet framed;
  ASSERT_TRUE(session_->GetDataset("main", "SELECT * FROM r ORDER BY i", framed));
  ASSERT_EQ(framed.RecordCount(), 12000);
  const std::string expected = rows(framed);
  // An answer of another operation past 4 MiB (a value of about 6 MiB) is sealed into a
  // spill the same way.
  const std::string value_sql = "SELECT group_concat(b, '') FROM r WHERE i <= 9000";
  const Variant framed_value = session_->GetValueFromSQL("main", value_sql);
  for (const Cipher cipher : {Cipher::Blowfish, Cipher::Aes256Gcm}) {
    SCOPED_TRACE(cipher == Cipher::Blowfish ? "version 1" : "version 2");
    const TransportSettings saved = InitialSettings();
    TransportSettings s = saved;
    s.cipher = cipher;
    SetInitialSettings(s);
    auto whole = SessionFixture::Open(false);
    SetInitialSettings(saved);
    ClientDataSet ds;
    ASSERT_TRUE(whole->GetDataset("main", "SELECT * FROM r ORDER BY i", ds));
    EXPECT_EQ(ds.RecordCount(), 12000);
    EXPECT_TRUE(rows(ds) == expected) << "the whole answer's rows differ from the frames'";
    const Variant value = whole->GetValueFromSQL("main", value_sql);
    EXPECT_GT(value.ToString().size(), size_t{6} << 20);
    EXPECT_TRUE(value == framed_value) << "the whole value differs from the framed one";
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return SpillFilesOpen() == 0; }, std::chrono::seconds(30)));
}

TEST_F(SpillFault, AWholeAnswerWhoseSpillFailsIsAServerError) {
  auto whole = SessionFixture::Open(false);
  ClientDataSet ds = datasettest::HostDataset();
  fail_from = kFaultAt;
  fault = EIO;
  try {
    whole->GetDataset("main", kQuery, ds);
    FAIL() << "no exception";
  } catch (const ServerException& e) {
    EXPECT_EQ(e.ClassName(), "EKDXServerError");
    EXPECT_EQ(e.ServerMessage(), kReadError);
  }
  EXPECT_FALSE(ds.Active());
  EXPECT_EQ(ds.RecordCount(), 0);

  ExpectSpillFreedAndServiceHealthy();
}

}  // namespace
}  // namespace kdx
