// A cursor's rows written as a dataset stream when its field types widen after rows were
// written: every row arrives with the final types and its own value, whether the answer,
// and the store of its values, stay in memory or pass to files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/backends/rows.h"
#include "support/service_fixture.h"
#include "server/spill.h"

namespace kdx::server {
namespace {

using wire::StreamField;
using wire::StreamFieldType;

// Rows 1..count: "n" the integer n, except a real at row `real_at`; "t" a text, long at
// every 97th row; "d" the date-time n seconds after the epoch, except a text at row
// `text_at`. The types follow the rows read so far, as a backend's cursor's do.
class WideningCursor final : public Cursor {
 public:
  // Rows count from 1, so 0 for `real_at` or `text_at` means that the column never widens.
  WideningCursor(int count, int real_at, int text_at, size_t long_text)
      : count_(count), real_at_(real_at), text_at_(text_at), long_text_(long_text) {
    fields_ = {{"n", StreamFieldType::LargeInt, 0, false},
               {"t", StreamFieldType::String, 0, false},
               {"d", StreamFieldType::DateTime, wire::kDateTimeDate, false}};
  }
  int ColumnCount() const override { return 3; }
  const std::vector<StreamField>& Fields() const override { return fields_; }
  // A type changes in the same call that reaches the row needing it, before any value of that row
  // is read, and `fields_version_` moves with it. Past the end row_ stays put, so further calls
  // also return false.
  bool Next() override {
    if (row_ == count_) return false;
    ++row_;
    if (row_ == real_at_ && fields_[0].type != StreamFieldType::Float) {
      fields_[0].type = StreamFieldType::Float;
      ++fields_version_;
    }
    if (row_ == text_at_ && fields_[2].type != StreamFieldType::String) {
      fields_[2].type = StreamFieldType::String;
      // The size held the date-time kind, which means nothing for a text; the test expects 0 after
      // the change.
      fields_[2].size = 0;
      ++fields_version_;
    }
    text_ = Text(row_, long_text_);
    return true;
  }
  // "d" is Text at each row, even while its field type is DateTime, so the kind of a cell and the
  // type of its field differ here.
  CellKind Kind(int c) const override {
    if (c == 0) return row_ == real_at_ ? CellKind::Real : CellKind::Int;
    if (c == 1) return row_ % 5 == 0 ? CellKind::Null : CellKind::Text;
    return CellKind::Text;
  }
  int64_t Int(int) override { return row_; }
  double Real(int) override { return row_ == real_at_ ? 0.5 : static_cast<double>(row_); }
  // Column 1 has a buffer of its own, filled by Next, so its view lasts for the whole row. Other
  // columns share scratch_, and their view ends at the next such call.
  std::string_view Text(int c) override {
    if (c == 1) return text_;
    scratch_ = row_ == text_at_ ? "later" : DateTimeTextOf(2, row_ * int64_t{1000000});
    return scratch_;
  }
  std::string_view Blob(int c) override { return Text(c); }
  // The 64-bit factor matters: row 3000 gives 3000000000, more than an int holds.
  int64_t Micros(int) override { return row_ * int64_t{1000000}; }

  // Static, so that the test can work out the expected text without a cursor. Row 97 is
  // `long_text` times 't', since 97 % 26 is 19.
  static std::string Text(int row, size_t long_text) {
    return row % 97 == 0 ? std::string(long_text, static_cast<char>('a' + row % 26))
                         : "row " + std::to_string(row);
  }

 private:
  int count_, real_at_, text_at_;
  size_t long_text_;
  std::vector<StreamField> fields_;
  int row_ = 0;
  std::string text_, scratch_;
};

class BackendRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("kdx-rows-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // `memory` bytes per spill before it passes to a file.
  SpillMaker Maker(size_t memory) {
    // The maker reads dir_ through `this` at each call, so it must not outlive the fixture.
    return [this, memory] { return std::make_unique<Spill>(dir_.string(), memory); };
  }
  std::filesystem::path dir_;
};

TEST_F(BackendRows, RowsWrittenBeforeATypeWidensAreWrittenAgainWithEveryValue) {
  struct Case {
    const char* name;
    int count, real_at, text_at;
    int64_t max_rows;
    bool spill;
    size_t memory;  // of each spill
  };
  // The two columns widen in either order, and at the last row, when all the rows before it have
  // the old types. 4096 bytes is less than one long text, which forces files. With a limit of 2000
  // rows, a change at row 1000 counts, while one at 2500 lies beyond the rows written and must
  // leave the types alone.
  const Case cases[] = {
      {"no change", 3000, 0, 0, -1, true, 1 << 20},
      {"in memory", 3000, 2500, 2900, -1, false, 1 << 20},
      {"spilled to files", 3000, 2500, 1200, -1, true, 4096},
      {"both at the last row", 3000, 3000, 3000, -1, true, 4096},
      {"cut by the row limit after the change", 3000, 1000, 0, 2000, true, 4096},
      {"cut by the row limit before the change", 3000, 2500, 0, 2000, true, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WideningCursor cursor(c.count, c.real_at, c.text_at, 300 * 1024);
    std::string out;
    std::unique_ptr<Spill> spill = c.spill ? Maker(c.memory)() : nullptr;
    // The limit of 1 GiB is far above what these rows take, so only the row limit can cut an
    // answer.
    WriteDatasetRows(cursor, c.max_rows, 1u << 30, out, c.spill ? &spill : nullptr,
                     Maker(c.memory));
    if (spill) {
      // Given a spill, the answer goes there and `out` must stay empty; it is read back into `out`
      // so that both ways share the checks below.
      ASSERT_TRUE(out.empty());
      out.resize(spill->size());
      ASSERT_EQ(spill->Read(out.data(), out.size()), out.size());
    }
    const testing::Decoded d = testing::Decode(out);
    const int rows = c.max_rows < 0 ? c.count : static_cast<int>(c.max_rows);
    ASSERT_EQ(d.rows.size(), static_cast<size_t>(rows));
    // A change counts only if its row is among those written.
    const bool real = c.real_at > 0 && c.real_at <= rows;
    const bool text = c.text_at > 0 && c.text_at <= rows;
    EXPECT_EQ(d.fields[0].type, real ? StreamFieldType::Float : StreamFieldType::LargeInt);
    EXPECT_EQ(d.fields[2].type, text ? StreamFieldType::String : StreamFieldType::DateTime);
    EXPECT_EQ(d.fields[2].size, text ? 0 : wire::kDateTimeDate);
    for (int r = 1; r <= rows; ++r) {
      const auto& row = d.rows[static_cast<size_t>(r - 1)];
      SCOPED_TRACE(r);
      ASSERT_EQ(row[0], r == c.real_at ? "0.5" : std::to_string(r));
      ASSERT_EQ(row[1], r % 5 == 0 ? "<null>" : WideningCursor::Text(r, 300 * 1024));
      std::string when = std::to_string(r * int64_t{1000000});
      // Once "d" is a String, rows first written as date-times must arrive as their text, not as
      // microseconds.
      if (text) when = r == c.text_at ? "later" : cursor.DateTimeTextOf(2, r * int64_t{1000000});
      ASSERT_EQ(row[2], when);
    }
  }
  // 86401500000 microseconds are one day and 1.5 seconds.
  EXPECT_EQ(WideningCursor(1, 0, 0, 0).DateTimeTextOf(2, 86401500000), "1970-01-02 00:00:01.5");
}

TEST_F(BackendRows, AStoreOverTheAnswerLimitFailsAsTheAnswerWould) {
  // Of the 30 rows divisible by 97, 6 have a null text, leaving 24 long texts of 307200 bytes:
  // 7372800 in all, over the limit of 6291456. Only 16 of them, 4915200 bytes, come before the
  // type changes at row 2000, so the limit is met after the change.
  WideningCursor cursor(3000, 2000, 0, 300 * 1024);
  std::string out;
  auto spill = Maker(4096)();
  try {
    WriteDatasetRows(cursor, -1, 6u << 20, out, &spill, Maker(4096));
    ADD_FAILURE() << "no limit error";
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(),
                 "The result is larger than the answer limit of 6291456 bytes; ask for fewer rows");
  }
}

}  // namespace
}  // namespace kdx::server
