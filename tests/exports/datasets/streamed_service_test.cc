// The reference service's streamed answers, with frames of a few bytes so that every row
// and value spans frames: a fetch gives the same rows streamed and whole, a failing query
// is a server exception either way, and clients that go away in the middle of a framed
// answer do not hold the service's workers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/service_fixture.h"
#include "exports/datasets/stream_util.h"
#include "kdx/KDXServiceIF.h"
#include "kdx/settings.h"
#include "server/server.h"
#include "support/wait.h"
#include "wire/codec.h"
#include "wire/envelope.h"
#include "wire/frames.h"
#include "wire/message.h"

namespace kdx {
namespace {

using datasettest::ErrorOf;

class StreamedService : public testing::SessionFixture {
 protected:
  void SetUp() override { StartService("kdx-streamed-test", 2, 7); }
  static std::string Rows(ClientDataSet& ds) {
    std::string out;
    for (int32_t i = 0; i < ds.FieldCount(); ++i) out += ds.FieldDefAt(i).name + "|";
    out += "\n";
    for (ds.First(); !ds.Eof(); ds.Next()) {
      for (int32_t i = 0; i < ds.FieldCount(); ++i) out += ds.Value(i).ToString() + "|";
      out += "\n";
    }
    return out;
  }
};

TEST_F(StreamedService, RowsAreTheSameStreamedAndWhole) {
  auto streamed = Open(true);
  auto whole = Open(false);
  streamed->ExecSQL("main", "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB)");
  for (int i = 0; i < 40; ++i) {
    // Appended piece by piece: "'" + std::string(...) makes g++ 12 at -O3 warn of an
    // overlapping copy (-Wrestrict).
    std::string sql = "INSERT INTO t VALUES (";
    sql.append(std::to_string(i)).append(", ").append(std::to_string(i)).append(".5, ");
    if (i % 3)
      sql.append("'").append(static_cast<size_t>(i), 'x').append("'");
    else
      sql.append("NULL");
    sql.append(", x'00ff").append(static_cast<size_t>(2 * (i % 5)), 'a').append("')");
    streamed->ExecSQL("main", sql);
  }
  ClientDataSet a, b;
  ASSERT_TRUE(streamed->GetDataset("main", "SELECT * FROM t ORDER BY i", a));
  ASSERT_TRUE(whole->GetDataset("main", "SELECT * FROM t ORDER BY i", b));
  EXPECT_EQ(a.RecordCount(), 40);
  EXPECT_EQ(Rows(a), Rows(b));
  ASSERT_TRUE(streamed->GetDatasetEx("main", "SELECT * FROM t WHERE i < 5 ORDER BY i", "", 0, 0,
                                     {}, a));
  EXPECT_EQ(a.RecordCount(), 5);
  // Answers other than fetches, larger than a frame, come joined.
  StringList names;
  streamed->GetTableNames("main", names);
  EXPECT_EQ(names, StringList{"t"});
}

TEST_F(StreamedService, AFailingQueryIsAServerExceptionEitherWay) {
  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    auto session = Open(streamed);
    ClientDataSet ds;
    EXPECT_NE(ErrorOf([&] { session->GetDataset("main", "SELECT * FROM missing", ds); })
                  .find("An exception was raised on the server: "),
              std::string::npos);
    EXPECT_FALSE(ds.Active());
  }
}

// Posts a fetch that asks for frames, reads the first bytes of the answer and closes the
// connection. Answers whether a framed answer had begun.
bool FetchAndGoAway(int port) {
  std::string message;
  wire::Writer w(message);
  wire::WriteMessageHeader(w, wire::MessageKind::Request, "KDXDataservice", "GetDataAndSchema");
  w.String("main");
  w.String("SELECT * FROM t");
  w.Int32(-1);
  wire::EnvelopeCodec codec(std::make_shared<const wire::EnvelopeKeys>(kDefaultKeyText),
                            wire::EnvelopeOptions{});
  const std::string body = codec.Seal(message);
  const std::string request = "POST /BIN HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: " +
                              std::string(wire::kFramesContentType) +
                              "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool begun = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char head[512];
    const ssize_t n = ::recv(fd, head, sizeof head, 0);
    begun = n > 0 && std::string(head, static_cast<size_t>(n)).find(wire::kFramesContentType) !=
                         std::string::npos;
  }
  ::close(fd);
  return begun;
}

TEST_F(StreamedService, ClientsThatGoAwayMidAnswerDoNotHoldTheWorkers) {
  auto session = Open(true);
  session->ExecSQL("main", "CREATE TABLE t (s TEXT)");
  session->ExecSQL("main",
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                   "INSERT INTO t SELECT printf('row %08d', i) FROM n");
  // Twice as many as the service has workers: a producer left waiting for a gone client
  // would hold its worker, and the fetch below would never be served.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(FetchAndGoAway(server_->port()));
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->calls_in_progress() == 0; },
                                 std::chrono::seconds(30)));
  ClientDataSet ds;
  ASSERT_TRUE(session->GetDataset("main", "SELECT * FROM t WHERE s < 'row 00000003'", ds));
  EXPECT_EQ(ds.RecordCount(), 2);
}

}  // namespace
}  // namespace kdx
