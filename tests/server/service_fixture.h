// A service started in process on 127.0.0.1, port 0, with the data names "main" (SQLite,
// or PostgreSQL from KDX_TEST_PG_URI for the "pg" parameter) and "other" (SQLite), and a
// proxy on a keep-alive test channel.
#ifndef KDX_TESTS_SERVER_SERVICE_FIXTURE_H_
#define KDX_TESTS_SERVER_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contract/KDXDataServerLib_Intf.h"
#include "kdx/exception.h"
#include "server/http_test_channel.h"
#include "server/server.h"
#include "wire/dataset_stream.h"

namespace kdx::testing {

// The server's text and class of the exception `f` raises ("<none>" when it raises none).
inline std::string ServerError(const std::function<void()>& f, std::string* class_name = nullptr) {
  // Only ServerException is caught, so an exception of another type leaves the helper and reaches
  // the test. When nothing is raised, class_name keeps whatever the caller put in it.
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

// The reader's value getters take no column index, so the cells of a row are read strictly in
// field order, one getter for each non-null cell. A null stream throws, while a dataset without
// rows gives its fields and empty rows.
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
        // These come out as the raw 64-bit integer, with no decimal point or date formatting, so
        // expected values must be written the same way.
        case T::LargeInt:
        case T::Currency:
        case T::DateTime: row.push_back(std::to_string(r.Int64())); break;
        case T::Float: {
          char b[64];
          // %g keeps six significant digits: 1234567.0 becomes "1.23457e+06", so tests can't tell
          // closer values apart.
          std::snprintf(b, sizeof b, "%g", r.Double());
          row.push_back(b);
          break;
        }
        case T::Boolean: row.push_back(r.Boolean() ? "true" : "false"); break;
        case T::WideString:
        // The value is read although its text is dropped, so that the next getter call meets the
        // next cell.
        case T::WideMemo: r.WideString(); row.push_back("<wide>"); break;
        default: row.push_back(std::string(r.String())); break;
      }
    }
    d.rows.push_back(std::move(row));
  }
  return d;
}

class ServiceFixture : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The process id separates test programs running at once, and the counter separates tests
    // within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("kdx-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // A folder left by an earlier process with the same id would otherwise bring its old databases
    // into this test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "import");
    server::ServerConfig c;
    c.port = 0;
    c.data_dir = dir_.string();
    c.workers = 4;
    c.job_workers = 2;
    c.upload_idle_ms = 1000;  // an upload silent this long is discarded
    std::string main_uri = "sqlite:" + (dir_ / "main.db").string();
    if (GetParam() == "pg") {
      const char* uri = std::getenv("KDX_TEST_PG_URI");
      // The skip returns from SetUp before the server exists, yet TearDown still runs, which is
      // why it checks server_ for null.
      if (!uri || !*uri) GTEST_SKIP() << "KDX_TEST_PG_URI is not set";
      main_uri = uri;
    }
    c.data = {{"main", main_uri}, {"other", "sqlite:" + (dir_ / "other.db").string()}};
    // Runs after the defaults are set and before the server is built, so an override can change
    // any of them.
    Configure(c);
    server_ = std::make_unique<server::Server>(c);
    // With port 0 the system picks a free port, and the channel needs the number Start returns.
    port_ = server_->Start();
    channel_ = std::make_unique<HttpTestChannel>(port_);
    proxy_ = std::make_unique<contract::TKDXDataservice_Proxy>(message_, *channel_);
  }
  void TearDown() override {
    // Teardown reverses SetUp: the proxy was built on the channel, and the channel on the running
    // server's port.
    proxy_.reset();
    channel_.reset();
    if (server_) server_->Stop();
    server_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }
  virtual void Configure(server::ServerConfig&) {}

  bool pg() const { return GetParam() == "pg"; }
  const char* blob_type() const { return pg() ? "BYTEA" : "BLOB"; }
  const char* real_type() const { return pg() ? "DOUBLE PRECISION" : "REAL"; }
  contract::IKDXDataservice& svc() { return *proxy_; }
  void Exec(const std::string& data, const std::string& sql) { svc().ExecuteSQL(data, sql); }

  std::filesystem::path dir_;
  std::unique_ptr<server::Server> server_;
  int port_ = 0;
  contract::TROBinMessage message_;
  std::unique_ptr<HttpTestChannel> channel_;
  std::unique_ptr<contract::TKDXDataservice_Proxy> proxy_;
  static inline int counter_ = 0;
};

}  // namespace kdx::testing

#endif  // KDX_TESTS_SERVER_SERVICE_FIXTURE_H_
