// Many clients, each writing a large value into its own row and reading it back at once
// through the reference service (SQLite; PostgreSQL with KDX_TEST_PG_URI): every read-back
// must return the value whose upload was just acknowledged, never an older one. The
// service runs with its default worker and pool sizes, so that the pieces of one read
// land on different pooled connections, each of which served other clients' reads before.
// With the default max_uploads_per_address (8) many of 20 clients' uploads from one address
// are refused: the upload answers false and the field keeps its value, which a client that
// ignores the answer reads back as "an older value". The service here lets every client
// have its upload open; a refused upload is still checked (its read-back must be the last
// acknowledged value).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exports/blobs/blob_table_fixture.h"
#include "exports/blobs/blob_test_util.h"
#include "kdx/KDXServiceIF.h"

namespace {

using kdx::blobtest::Pattern;
using kdx::blobtest::ReadFile;
using kdx::blobtest::WriteFile;

constexpr int kClients = 20;
// 7,999 bytes with the start call, one full 1 MiB chunk, then a short one; read back in
// three pieces.
constexpr size_t kValueBytes = 2'100'000;
// The soak stops starting rounds after this long (each round is one upload and one read).
constexpr auto kSoak = std::chrono::seconds(40);
constexpr int kMaxRounds = 40;  // per client

class ReadYourWritesTest : public kdx::blobtest::BlobTableTest {
 protected:
  ReadYourWritesTest() : BlobTableTest("kdx_ryw_") {}
  // Every client may have its upload open at once, and every writer may wait for SQLite's
  // write lock (as long as the busy time-out this test was written against, 10 s): the
  // test is about what a read-back returns, not about refusals under contention.
  void Configure(kdx::server::ServerConfig& c) override {
    c.max_uploads_per_address = kClients;
    c.max_waiting_calls = kClients;
    c.lock_timeout_ms = 10000;
  }
};

TEST_P(ReadYourWritesTest, EveryReadBackReturnsTheValueJustAcknowledged) {
  for (int i = 0; i < kClients; ++i)
    session_.ExecSQL("main", "INSERT INTO " + table_ + " (id) VALUES ('c" + std::to_string(i) + "')");

  struct Outcome {
    int rounds = 0;
    int refused = 0;      // uploads that answered false
    int stale_own = 0;    // read-backs equal to an earlier acknowledged value of the client
    int stale_other = 0;  // read-backs equal to no value the client had acknowledged
    std::string error;
  };
  std::vector<Outcome> out(kClients);
  const auto deadline = std::chrono::steady_clock::now() + kSoak;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Outcome& o = out[static_cast<size_t>(i)];
      try {
        kdx::Session s;
        if (!s.Connect(server_->url())) throw kdx::Exception("cannot connect");
        const std::string id = "c" + std::to_string(i);
        const std::string in = File("in-" + id), back = File("back-" + id);
        std::map<std::string, int> written;  // acknowledged values -> round
        std::string last;                     // the last acknowledged value
        for (int round = 0; round < kMaxRounds && std::chrono::steady_clock::now() < deadline;
             ++round) {
          // A value of this client and round: differs from every other at every position.
          const std::string value = Pattern(kValueBytes, static_cast<size_t>(i * 100003 + round * 7919));
          WriteFile(in, value);
          // An upload the service refuses (false) leaves the field as it was: the read-back
          // must then be the last acknowledged value.
          if (s.WriteBinaryBlobFromFile("main", table_, "id", id, "body", in)) {
            written[value] = round;
            last = value;
            ++o.rounds;
          } else {
            ++o.refused;
            if (last.empty()) continue;
          }
          if (!s.ReadBinaryBlobToFile("main", table_, "id", id, "body", back))
            throw kdx::Exception("read-back answered false");
          const std::string got = ReadFile(back);
          if (got == last) continue;
          if (written.count(got)) ++o.stale_own;
          else ++o.stale_other;
        }
      } catch (const std::exception& e) {
        o.error = e.what();
      }
    });
  }
  for (auto& t : clients) t.join();

  int rounds = 0, refused = 0, stale_own = 0, stale_other = 0;
  for (const Outcome& o : out) {
    EXPECT_EQ(o.error, "");
    rounds += o.rounds;
    refused += o.refused;
    stale_own += o.stale_own;
    stale_other += o.stale_other;
  }
  std::printf("%d clients: %d uploads acknowledged and read back, %d refused, %d read-backs "
              "an older value of the client, %d another value\n",
              kClients, rounds, refused, stale_own, stale_other);
  EXPECT_GE(rounds, kClients);  // every client finished at least its first round
  EXPECT_EQ(refused, 0);  // every client may have an upload open (max_uploads_per_address)
  EXPECT_EQ(stale_own, 0);
  EXPECT_EQ(stale_other, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReadYourWritesTest, ::testing::Values("sqlite", "pg"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
