// The reference service in process, the one kind of test service that runs inside the test
// binary (the forked kdx-dataservice is tests/support/kdx_service.py; the cluster,
// scripts/cluster.sh): server::Server on 127.0.0.1 at a port of the system's choosing, in a
// fresh folder of its own, stopped and its folder removed at the end of the test.
//   InProcessService  the service and its folder, for fixtures of their own;
//   ServiceFixture    parameter "sqlite" or "pg": data names "main" (SQLite, or PostgreSQL
//                     from KDX_TEST_PG_URI) and "other" (SQLite), and a contract proxy on a
//                     keep-alive test channel;
//   SessionFixture    data name "main" on SQLite, frames as small as a test wants, and
//                     kdx::Session clients that take streamed answers or not.
#ifndef KDX_TESTS_SUPPORT_SERVICE_FIXTURE_H_
#define KDX_TESTS_SUPPORT_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "contract/KDXDataServerLib_Intf.h"
#include "kdx/KDXServiceIF.h"
#include "kdx/exception.h"
#include "kdx/settings.h"
#include "server/server.h"
#include "support/http_test_channel.h"
#include "wire/dataset_stream.h"

namespace kdx::testing {

// The server's text and class of the exception `f` raises ("<none>" when it raises none).
inline std::string ServerError(const std::function<void()>& f, std::string* class_name = nullptr) {
  try {
    f();
  } catch (const ServerException& e) {
    if (class_name) *class_name = e.ClassName();
    return e.ServerMessage();
  }
  return "<none>";
}

// A decoded "DynamicDataset": field list and each cell as text ("<null>" for null).
struct Decoded {
  std::vector<wire::StreamField> fields;
  std::vector<std::vector<std::string>> rows;
};

inline Decoded Decode(const wire::Binary& stream) {
  Decoded d;
  if (!stream) throw Exception("no stream");
  wire::DatasetStreamReader r(*stream);
  r.FindDataset("DynamicDataset");
  d.fields = r.fields();
  while (r.NextRow()) {
    std::vector<std::string> row;
    for (size_t i = 0; i < d.fields.size(); ++i) {
      if (r.IsNull(i)) {
        row.push_back("<null>");
        continue;
      }
      using T = wire::StreamFieldType;
      switch (d.fields[i].type) {
        case T::Integer:
        case T::AutoInc: row.push_back(std::to_string(r.Int32())); break;
        case T::LargeInt:
        case T::Currency:
        case T::DateTime: row.push_back(std::to_string(r.Int64())); break;
        case T::Float: {
          char b[64];
          std::snprintf(b, sizeof b, "%g", r.Double());
          row.push_back(b);
          break;
        }
        case T::Boolean: row.push_back(r.Boolean() ? "true" : "false"); break;
        case T::WideString:
        case T::WideMemo: r.WideString(); row.push_back("<wide>"); break;
        default: row.push_back(std::string(r.String())); break;
      }
    }
    d.rows.push_back(std::move(row));
  }
  return d;
}

// KDX_TEST_PG_URI, or nothing when it is not set (the test then skips itself).
inline std::optional<std::string> TestPgUri() {
  const char* uri = std::getenv("KDX_TEST_PG_URI");
  if (!uri || !*uri) return std::nullopt;
  return std::string(uri);
}

class InProcessService {
 protected:
  // A fresh folder "<name>-<pid>-<n>" in the temporary folder (its real path, as
  // /proc/self/fd shows files in it) and a configuration for it: port 0, the folder as the
  // data folder, everything else at its default.
  server::ServerConfig NewService(const std::string& name) {
    dir_ = std::filesystem::temp_directory_path() /
           (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    dir_ = std::filesystem::canonical(dir_);
    server::ServerConfig c;
    c.port = 0;
    c.data_dir = dir_.string();
    return c;
  }
  // A SQLite database `file` in the folder, as a data URI.
  std::string SqliteUri(const std::string& file) const {
    return "sqlite:" + (dir_ / file).string();
  }
  // Starts the service; answers its port.
  int StartService(const server::ServerConfig& c) {
    server_ = std::make_unique<server::Server>(c);
    port_ = server_->Start();
    return port_;
  }
  // Stops the service (if one was started) and removes the folder.
  void StopService() {
    if (server_) server_->Stop();
    server_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  std::unique_ptr<server::Server> server_;
  int port_ = 0;

 private:
  static inline int counter_ = 0;
};

class ServiceFixture : public ::testing::TestWithParam<std::string>, protected InProcessService {
 protected:
  void SetUp() override {
    server::ServerConfig c = NewService("kdx-server-test");
    std::filesystem::create_directories(dir_ / "import");
    c.workers = 4;
    c.job_workers = 2;
    c.upload_idle_ms = 1000;  // an upload silent this long is discarded
    std::string main_uri = SqliteUri("main.db");
    if (GetParam() == "pg") {
      const auto uri = TestPgUri();
      if (!uri) GTEST_SKIP() << "KDX_TEST_PG_URI is not set";
      main_uri = *uri;
    }
    c.data = {{"main", main_uri}, {"other", SqliteUri("other.db")}};
    Configure(c);
    StartService(c);
    channel_ = std::make_unique<HttpTestChannel>(port_);
    proxy_ = std::make_unique<contract::TKDXDataservice_Proxy>(message_, *channel_);
  }
  void TearDown() override {
    proxy_.reset();
    channel_.reset();
    StopService();
  }
  virtual void Configure(server::ServerConfig&) {}

  bool pg() const { return GetParam() == "pg"; }
  const char* blob_type() const { return pg() ? "BYTEA" : "BLOB"; }
  const char* real_type() const { return pg() ? "DOUBLE PRECISION" : "REAL"; }
  contract::IKDXDataservice& svc() { return *proxy_; }
  void Exec(const std::string& data, const std::string& sql) { svc().ExecuteSQL(data, sql); }

  contract::TROBinMessage message_;
  std::unique_ptr<HttpTestChannel> channel_;
  std::unique_ptr<contract::TKDXDataservice_Proxy> proxy_;
};

class SessionFixture : public ::testing::Test, protected InProcessService {
 protected:
  // Starts the service in a folder named after `name`, with `workers` workers and frames of
  // `frame_bytes`.
  void StartService(const std::string& name, int workers, int64_t frame_bytes) {
    server::ServerConfig c = NewService(name);
    c.workers = workers;
    c.job_workers = 1;
    c.frame_bytes = frame_bytes;
    c.data = {{"main", SqliteUri("main.db")}};
    InProcessService::StartService(c);
  }
  void TearDown() override { StopService(); }
  // A connected session with streamed answers on or off.
  std::unique_ptr<Session> Open(bool streamed) {
    const TransportSettings saved = InitialSettings();
    TransportSettings s = saved;
    s.stream_answers = streamed;
    s.timeout_ms = 60000;  // a service that stops answering fails the test, not hangs it
    SetInitialSettings(s);
    // The module is made from the settings at Connect.
    auto session = std::make_unique<Session>();
    EXPECT_TRUE(session->Connect(server_->url()));
    SetInitialSettings(saved);
    return session;
  }
};

}  // namespace kdx::testing

#endif  // KDX_TESTS_SUPPORT_SERVICE_FIXTURE_H_
