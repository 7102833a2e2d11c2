// After the data PostgreSQL restarts, every connection the pool kept is over: the pool
// finds that out before it sends anything on one and opens a new connection instead, so no
// call fails. The cluster is one of the test's own (tests/support/private_cluster.h), so
// that stopping it disturbs no other test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/backends/pool.h"
#include "server/server.h"
#include "server/service/service.h"
#include "support/private_cluster.h"

namespace kdx::testing {
namespace {

class PoolRestart : public ::testing::TestWithParam<std::string> {};

TEST_P(PoolRestart, NoCallFailsForAConnectionItsServerEndedWhileItWasIdle) {
  PrivateCluster cluster;
  std::string why;
  if (!cluster.Start(why)) GTEST_SKIP() << why;
  server::ServerConfig c;
  c.data_dir = ::testing::TempDir();
  c.data = {{"main", cluster.uri()}};
  c.pool_size = 6;
  auto service = server::AssembleService(c);
  // Every connection of the pool opened and kept.
  {
    std::vector<server::DataSource::Lease> leases;
    for (int i = 0; i < 6; ++i) leases.push_back(service->sources().Get("main").Acquire());
  }
  cluster.Stop();
  cluster.Restart();
  int ok = 0;
  std::string first_error;
  for (int i = 0; i < 12; ++i) {
    try {
      if (service->GetIntegerFromSQL("main", "SELECT 1") == 1) ++ok;
    } catch (const std::exception& e) {
      if (first_error.empty()) first_error = e.what();
    }
  }
  EXPECT_EQ(ok, 12) << first_error;
}

INSTANTIATE_TEST_SUITE_P(Pg, PoolRestart, ::testing::Values("pg"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace kdx::testing
