// The SQLite backend's connections: the blob handle kept between piece reads must never
// answer data older than the last commit, whichever connection made it; an interrupt is
// never lost.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "server/backends/backend.h"

namespace kdx::server {
namespace {

constexpr int64_t kPiece = 1 << 20;

// A value of `n` bytes whose bytes depend on `seed` and on their position.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099 + seed) % 256);
  return s;
}

class SqliteRead : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("kdx-sqlite-read-" + std::to_string(::getpid()) + ".db");
    Remove();
    a_ = OpenSqlite(path_.string());
    b_ = OpenSqlite(path_.string());
    a_->Execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT, data BLOB)");
    a_->Execute("INSERT INTO docs (id) VALUES (1), (2)");
    table_ = a_->DescribeTable("docs");
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    Remove();
  }
  void Remove() {
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_.string() + suffix);
  }
  void Store(Connection& c, int id, const std::string& column, const std::string& value) {
    StatementParams p{{"v", column == "body" ? Param::Text(value) : Param::Blob(value)},
                  {"id", Param::Int(id)}};
    ASSERT_EQ(c.Execute("UPDATE docs SET " + column + " = :v WHERE id = :id", &p), 1);
  }
  std::string Piece(Connection& c, int id, const std::string& column, int64_t start,
                    int64_t length = kPiece) {
    auto v = c.ReadRange(table_, *table_.Find(column), *table_.Find("id"), Param::Int(id), start,
                         length);
    EXPECT_TRUE(v.has_value());
    return v.value_or("<no row>");
  }
  std::string ReadAll(Connection& c, int id, const std::string& column, int64_t size) {
    std::string out;
    for (int64_t start = 0; start < size; start += kPiece) out += Piece(c, id, column, start);
    return out;
  }

  std::filesystem::path path_;
  std::unique_ptr<Connection> a_, b_;
  TableInfo table_;
};

TEST_F(SqliteRead, PiecesInAnyOrderAndInterleavedRowsAreByteIdentical) {
  const std::string one = Pattern(3 * kPiece + 12345, 1);
  const std::string two = Pattern(2 * kPiece + 7, 2);
  Store(*a_, 1, "data", one);
  Store(*a_, 2, "body", two);
  EXPECT_EQ(ReadAll(*a_, 1, "data", static_cast<int64_t>(one.size())), one);
  // Backwards, then alternating between two values and two columns of one connection.
  for (int64_t start = 3 * kPiece; start >= 0; start -= kPiece)
    EXPECT_EQ(Piece(*a_, 1, "data", start), one.substr(static_cast<size_t>(start), kPiece));
  for (int64_t start = 0; start < 3 * kPiece; start += kPiece) {
    SCOPED_TRACE(start);
    EXPECT_EQ(Piece(*a_, 1, "data", start), one.substr(static_cast<size_t>(start), kPiece));
    EXPECT_EQ(Piece(*a_, 2, "body", start), two.substr(static_cast<size_t>(start), kPiece));
    EXPECT_EQ(Piece(*a_, 1, "body", start), "");  // null
  }
  EXPECT_EQ(Piece(*a_, 1, "data", static_cast<int64_t>(one.size()) - 5, 100),
            one.substr(one.size() - 5));
  EXPECT_EQ(Piece(*a_, 1, "data", static_cast<int64_t>(one.size()) + 1), "");
  EXPECT_FALSE(a_->ReadRange(table_, *table_.Find("data"), *table_.Find("id"), Param::Int(9), 0, 1)
                   .has_value());
}

TEST_F(SqliteRead, AChangeBetweenPiecesIsSeenByTheNextPiece) {
  const std::string old_value = Pattern(3 * kPiece, 1);
  const std::string new_value = Pattern(3 * kPiece, 77);
  struct Case {
    const char* name;
    bool same_connection;  // the change is made on the reading connection
  };
  for (const Case& c : {Case{"other connection", false}, Case{"same connection", true}}) {
    SCOPED_TRACE(c.name);
    Store(*a_, 1, "data", old_value);
    EXPECT_EQ(Piece(*a_, 1, "data", 0), old_value.substr(0, kPiece));
    Store(c.same_connection ? *a_ : *b_, 1, "data", new_value);
    EXPECT_EQ(Piece(*a_, 1, "data", kPiece), new_value.substr(kPiece, kPiece));
    // A shorter value and a deleted row, also between pieces.
    Store(c.same_connection ? *a_ : *b_, 1, "data", "short");
    EXPECT_EQ(Piece(*a_, 1, "data", 0, 3), "sho");
    EXPECT_EQ(Piece(*a_, 1, "data", 2 * kPiece), "");
    (c.same_connection ? a_ : b_)->Execute("DELETE FROM docs WHERE id = 1");
    EXPECT_FALSE(a_->ReadRange(table_, *table_.Find("data"), *table_.Find("id"), Param::Int(1),
                               kPiece, kPiece)
                     .has_value());
    a_->Execute("INSERT INTO docs (id) VALUES (1)");
  }
}

// A pooled connection keeps the handle of the last piece it served, often of another
// client's row. A value committed by another connection afterwards (a statement, or an
// upload's streamed write) is what its next piece of that row answers, the first piece
// included.
TEST_F(SqliteRead, AHandleKeptOnAnotherRowNeverHidesALaterCommit) {
  const std::string other = Pattern(2 * kPiece, 3);
  Store(*a_, 2, "data", other);
  const std::string staged = path_.string() + ".staged";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string before = Pattern(2 * kPiece + 11, 10 + round);
    const std::string after = Pattern(2 * kPiece + 11, 20 + round);
    Store(*b_, 1, "data", before);
    EXPECT_EQ(ReadAll(*a_, 1, "data", static_cast<int64_t>(before.size())), before);
    EXPECT_EQ(Piece(*a_, 2, "data", kPiece), other.substr(kPiece));  // the kept handle moves
    if (round % 2 == 0) {
      Store(*b_, 1, "data", after);
    } else {
      {
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        out.write(after.data(), static_cast<std::streamsize>(after.size()));
      }
      EXPECT_EQ(b_->WriteFromFile(table_, *table_.Find("data"), *table_.Find("id"), Param::Int(1),
                                  staged, static_cast<int64_t>(after.size())),
                1);
    }
    EXPECT_EQ(ReadAll(*a_, 1, "data", static_cast<int64_t>(after.size())), after);
  }
  std::filesystem::remove(staged);
}

TEST_F(SqliteRead, AnOpenReadNeitherBlocksWritersNorHidesTheirCatalogueChanges) {
  const std::string value = Pattern(2 * kPiece, 5);
  Store(*a_, 1, "data", value);
  EXPECT_EQ(Piece(*a_, 1, "data", 0), value.substr(0, kPiece));
  // The other connection writes, changes the schema and ends its transaction while the
  // first one sits between two pieces.
  b_->Begin();
  b_->Execute("CREATE TABLE later (x INTEGER)");
  b_->Execute("ALTER TABLE docs ADD COLUMN extra TEXT");
  b_->Commit();
  EXPECT_TRUE(a_->TableExists("later"));
  EXPECT_NE(a_->DescribeTable("docs").Find("extra"), nullptr);
  EXPECT_EQ(Piece(*a_, 1, "data", kPiece), value.substr(kPiece, kPiece));
  // The reading connection starts its own transaction with a handle open.
  a_->Begin();
  Store(*a_, 1, "data", "in transaction");
  a_->Commit();
  EXPECT_EQ(Piece(*b_, 1, "data", 0), "in transaction");
}

// A job cancelled after it took its connection but before its statement started: the
// interrupt still stops the statement, and the pool is told to close the connection.
TEST_F(SqliteRead, AnInterruptBeforeTheStatementStartsStillStopsIt) {
  const auto limit = StatementLimit();
  SetStatementLimit(std::chrono::seconds(30));  // a lost interrupt fails late, with another text
  a_->Interrupter()();
  const auto start = std::chrono::steady_clock::now();
  try {
    a_->Execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                "WHERE x < 2000000000) SELECT count(*) FROM c");
    ADD_FAILURE() << "the statement ran to its end";
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "interrupted");
  }
  SetStatementLimit(limit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(a_->Healthy());
  EXPECT_TRUE(b_->Healthy());
  EXPECT_EQ(b_->Execute("UPDATE docs SET body = 'x' WHERE id = 1"), 1);
}

}  // namespace
}  // namespace kdx::server
