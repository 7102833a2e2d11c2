// ReadRows against the reference service, whose frames are cut small so that a result
// spans many of them: the batches hold the rows GetDataset gives, in order and within the
// limits, streamed and whole; a handler may stop the read and the session goes on; a batch
// the host copies keeps its rows; empty results, failures and bad options.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/service_fixture.h"
#include "exports/datasets/stream_util.h"
#include "kdx/KDXServiceIF.h"
#include "kdx/row_reader.h"
#include "kdx/settings.h"

namespace kdx {
namespace {

using datasettest::ErrorOf;

class RowReader : public testing::SessionFixture {
 protected:
  void SetUp() override {
    // One worker: a read that is left behind must not keep it. Frames of 200 bytes.
    StartService("kdx-row-reader-test", 1, 200);
    auto s = Open(true);
    s->ExecSQL("main", "CREATE TABLE t (i INTEGER, s TEXT, r REAL)");
    s->ExecSQL("main",
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
               "INSERT INTO t SELECT i, CASE WHEN i % 7 = 0 THEN NULL ELSE "
               "substr('abcdefghijklmnopqrstuvwxyz', 1, i % 27) END, i / 4.0 FROM n");
  }
  static std::string Header(const ClientDataSet& ds) {
    std::string out;
    for (int32_t i = 0; i < ds.FieldCount(); ++i)
      out += ds.FieldDefAt(i).name + ":" + FieldTypeName(ds.FieldDefAt(i).type) + "|";
    return out;
  }
  static std::string Rows(ClientDataSet& ds) {
    std::string out;
    for (ds.First(); !ds.Eof(); ds.Next()) {
      for (int32_t i = 0; i < ds.FieldCount(); ++i) out += ds.Value(i).ToString() + "|";
      out += "\n";
    }
    return out;
  }
};

TEST_F(RowReader, BatchesHoldTheRowsOfGetDatasetWithinTheirLimits) {
  const std::string sql = "SELECT * FROM t ORDER BY i";
  auto session = Open(true);
  ClientDataSet whole;
  ASSERT_TRUE(session->GetDataset("main", sql, whole));
  const std::string expected = Rows(whole);

  struct Case {
    bool streamed;
    RowReadOptions options;
    int64_t most_rows;  // the largest batch the limits allow
  };
  RowReadOptions by_rows;
  by_rows.batch_rows = 7;
  RowReadOptions by_bytes;
  by_bytes.batch_bytes = 1;  // every row passes it: one row a batch
  for (const Case& c : {Case{true, {}, 4096}, Case{false, {}, 4096}, Case{true, by_rows, 7},
                        Case{false, by_rows, 7}, Case{true, by_bytes, 1}}) {
    SCOPED_TRACE(std::string(c.streamed ? "streamed" : "whole") + ", batch_rows " +
                 std::to_string(c.options.batch_rows));
    auto reader = Open(c.streamed);
    std::string got;
    int64_t batches = 0, largest = 0;
    const int64_t n = ReadRows(*reader, "main", sql, [&](ClientDataSet& batch) {
      EXPECT_EQ(Header(batch), Header(whole));
      EXPECT_EQ(batch.RecNo(), 0);
      largest = std::max(largest, batch.RecordCount());
      ++batches;
      got += Rows(batch);
      return true;
    }, c.options);
    EXPECT_EQ(n, 500);
    EXPECT_EQ(got, expected);
    EXPECT_LE(largest, c.most_rows);
    // Streamed, a batch also ends with each frame of 200 bytes, so there are many.
    if (c.streamed) {
      EXPECT_GE(batches, 500 * 10 / 200);
    }
  }
}

TEST_F(RowReader, ALimitAnEmptyResultAndAFailure) {
  auto session = Open(true);
  RowReadOptions limited;
  limited.max_rows = 3;
  std::string got;
  EXPECT_EQ(ReadRows(*session, "main", "SELECT i FROM t ORDER BY i",
                     [&](ClientDataSet& b) { got += Rows(b); return true; }, limited),
            3);
  EXPECT_EQ(got, "1|\n2|\n3|\n");

  // No rows: one empty batch, so that the columns are known.
  std::vector<std::string> headers;
  ClientDataSet none;
  EXPECT_FALSE(session->GetDataset("main", "SELECT i, s FROM t WHERE i < 0", none));
  EXPECT_EQ(ReadRows(*session, "main", "SELECT i, s FROM t WHERE i < 0", [&](ClientDataSet& b) {
              headers.push_back(Header(b) + std::to_string(b.RecordCount()));
              return true;
            }),
            0);
  EXPECT_EQ(headers, std::vector<std::string>{Header(none) + "0"});

  int calls = 0;
  EXPECT_NE(ErrorOf([&] {
              ReadRows(*session, "main", "SELECT * FROM missing", [&](ClientDataSet&) {
                ++calls;
                return true;
              });
            }).find("An exception was raised on the server: "),
            std::string::npos);
  EXPECT_EQ(calls, 0);

  RowReadOptions bad;
  bad.batch_rows = 0;
  EXPECT_EQ(ErrorOf([&] { ReadRows(*session, "main", "SELECT 1", [](ClientDataSet&) { return true; }, bad); }),
            "Invalid row read options: batch_rows is 0, at least 1 is needed");
  Session unconnected;
  EXPECT_EQ(ErrorOf([&] { ReadRows(unconnected, "main", "SELECT 1", [](ClientDataSet&) { return true; }); }),
            "You have not connected to the database");
}

TEST_F(RowReader, AHandlerStopsTheReadAndTheSessionGoesOn) {
  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    auto session = Open(streamed);
    RowReadOptions o;
    o.batch_rows = 10;
    int batches = 0;
    int64_t seen = 0;
    EXPECT_EQ(ReadRows(*session, "main", "SELECT * FROM t ORDER BY i", [&](ClientDataSet& b) {
                seen += b.RecordCount();
                return ++batches < 2;
              }, o),
              seen);
    EXPECT_GT(seen, 0);
    EXPECT_LE(seen, 20);
    EXPECT_EQ(batches, 2);
    // The same session, and the service's only worker, serve the next calls.
    ClientDataSet ds;
    ASSERT_TRUE(session->GetDataset("main", "SELECT count(*) FROM t", ds));
    EXPECT_EQ(ds.Value(0).ToString(), "500");
    EXPECT_EQ(ReadRows(*session, "main", "SELECT i FROM t", [](ClientDataSet&) { return true; }), 500);
  }
}

TEST_F(RowReader, ABatchTheHostCopiesKeepsItsRows) {
  auto session = Open(true);
  RowReadOptions o;
  o.batch_rows = 5;
  std::vector<ClientDataSet> kept;
  std::string seen;
  ReadRows(*session, "main", "SELECT i, s FROM t WHERE i <= 15 ORDER BY i", [&](ClientDataSet& b) {
    seen += Rows(b);
    kept.push_back(b);  // shares the batch's columns until the library reuses them
    return true;
  }, o);
  std::string after;
  for (ClientDataSet& ds : kept) after += Rows(ds);
  EXPECT_EQ(after, seen);
  EXPECT_GE(kept.size(), 3u);
}

TEST_F(RowReader, WhatTheHandlerThrowsPassesOn) {
  auto session = Open(true);
  EXPECT_EQ(ErrorOf([&] {
              ReadRows(*session, "main", "SELECT * FROM t", [](ClientDataSet&) -> bool {
                throw Exception("host gave up");
              });
            }),
            "host gave up");
  ClientDataSet ds;
  EXPECT_TRUE(session->GetDataset("main", "SELECT 1", ds));
}

}  // namespace
}  // namespace kdx
