// A reference service in process with one data name "main" (SQLite in a temporary folder;
// PostgreSQL with KDX_TEST_PG_URI, skipped without it), a session connected to it and a
// table `table_` (id VARCHAR(20) PRIMARY KEY, body BLOB / BYTEA) made for the test and
// dropped after it. The test's parameter is "sqlite" or "pg".
#ifndef KDX_TESTS_BLOBS_BLOB_TABLE_FIXTURE_H_
#define KDX_TESTS_BLOBS_BLOB_TABLE_FIXTURE_H_

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "exports/blobs/blob_test_util.h"
#include "kdx/KDXServiceIF.h"
#include "server/server.h"
#include "support/service_fixture.h"

namespace kdx::blobtest {

class BlobTableTest : public ::testing::TestWithParam<std::string>,
                      protected kdx::testing::InProcessService {
 protected:
  // `table_prefix` names the table (the process id follows); `configure` adjusts the
  // service's settings before it starts.
  explicit BlobTableTest(std::string table_prefix) : table_prefix_(std::move(table_prefix)) {}
  virtual void Configure(kdx::server::ServerConfig&) {}

  void SetUp() override {
    kdx::server::ServerConfig c = NewService("kdx-blobs");
    Configure(c);
    std::string uri = SqliteUri("main.db");
    if (GetParam() == "pg") {
      const auto pg = kdx::testing::TestPgUri();
      if (!pg) GTEST_SKIP() << "KDX_TEST_PG_URI is not set";
      uri = *pg;
    }
    c.data = {{"main", uri}};
    StartService(c);
    ASSERT_TRUE(session_.Connect(server_->url()));
    table_ = table_prefix_ + std::to_string(::getpid());
    session_.ExecSQL("main", "DROP TABLE IF EXISTS " + table_);
    session_.ExecSQL("main", "CREATE TABLE " + table_ + " (id VARCHAR(20) PRIMARY KEY, body " +
                                 (GetParam() == "pg" ? "BYTEA" : "BLOB") + ")");
  }
  void TearDown() override {
    if (server_) {
      try {
        session_.ExecSQL("main", "DROP TABLE IF EXISTS " + table_);
      } catch (const kdx::Exception&) {
      }
      session_.Disconnect();
    }
    StopService();
  }
  // A file in the service's folder.
  std::string File(const std::string& name) const { return (dir_ / name).string(); }

  kdx::Session session_;
  std::string table_;

 private:
  std::string table_prefix_;
};

}  // namespace kdx::blobtest

#endif  // KDX_TESTS_BLOBS_BLOB_TABLE_FIXTURE_H_
