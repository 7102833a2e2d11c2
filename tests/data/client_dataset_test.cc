// kdx::ClientDataSet: definitions, typed storage and conversions, navigation, and the
// copy-on-write sharing of its columns.
#include "kdx/client_dataset.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "data/client_dataset_impl.h"
#include "kdx/exception.h"
#include "support/error_of.h"

namespace kdx {
namespace {

using kdx::testing::ErrorOf;

// Returns an open dataset without rows. The definitions must be in place before CreateDataSet,
// which builds the columns from them.
ClientDataSet Make(std::vector<FieldDef> defs) {
  ClientDataSet ds;
  ds.FieldDefs() = std::move(defs);
  ds.CreateDataSet();
  return ds;
}

TEST(ClientDataSet, CreateRejectsEmptyAndDuplicateDefinitions) {
  ClientDataSet ds;
  EXPECT_EQ(ErrorOf([&] { ds.CreateDataSet(); }),
            "Cannot create a dataset without field definitions");
  // Names are compared without regard to letter case, so Id and ID collide although their types
  // differ. The error quotes the later spelling.
  ds.FieldDefs() = {{"Id", FieldType::Integer, 0, false}, {"ID", FieldType::String, 5, false}};
  EXPECT_EQ(ErrorOf([&] { ds.CreateDataSet(); }), "Duplicate field name 'ID'");
  EXPECT_FALSE(ds.Active());
}

TEST(ClientDataSet, ClosedDatasetRefusesRowOperations) {
  ClientDataSet ds;
  ds.FieldDefs() = {{"a", FieldType::Integer, 0, false}};
  // The closed state is reported by all of these alike, including SetValue with an index that the
  // definitions would allow.
  for (auto op : std::vector<std::function<void()>>{[&] { ds.Append(); }, [&] { ds.Post(); },
                                                    [&] { ds.First(); }, [&] { ds.Next(); },
                                                    [&] { ds.SetValue(0, Variant(1)); }}) {
    EXPECT_EQ(ErrorOf(op), "Cannot perform this operation on a closed dataset");
  }
  // The count covers the columns of an open dataset, so it is 0 here although one definition has
  // been set.
  EXPECT_EQ(ds.FieldCount(), 0);
  EXPECT_EQ(ds.RecordCount(), 0);
}

// Each column type keeps its value and hands it back with its own variant type; a null
// stays null in every type.
TEST(ClientDataSet, EveryTypeRoundTripsWithItsVariantType) {
  struct Case {
    FieldType type;
    Variant in;
    VariantType out_type;
    std::string text;
  };
  // Currency values count ten-thousandths, so -123456 reads as -12.3456. DateTime values count
  // microseconds from the start of 1970. The blob is built with an explicit length because it
  // begins with a zero byte, at which a plain C string would end. The decimal keeps its trailing
  // zeros.
  const std::vector<Case> cases = {
      {FieldType::String, Variant("abc"), VariantType::String, "abc"},
      {FieldType::WideString, Variant(std::u16string(u"\u00e9t\u00e9")), VariantType::WideString,
       "\xc3\xa9t\xc3\xa9"},
      {FieldType::Integer, Variant(int32_t{-7}), VariantType::Int32, "-7"},
      {FieldType::LargeInt, Variant(int64_t{1} << 40), VariantType::Int64, "1099511627776"},
      {FieldType::Float, Variant(2.5), VariantType::Double, "2.5"},
      {FieldType::Currency, Variant::Currency(-123456), VariantType::Currency, "-12.3456"},
      {FieldType::Boolean, Variant(true), VariantType::Boolean, "True"},
      {FieldType::DateTime, Variant::DateTime(1700000000123456), VariantType::DateTime,
       "2023-11-14 22:13:20.123456"},
      {FieldType::Blob, Variant::Bytes(std::string("\0\xff", 2)), VariantType::Bytes,
       std::string("\0\xff", 2)},
      {FieldType::Memo, Variant(std::string(5000, 'm')), VariantType::String,
       std::string(5000, 'm')},
      {FieldType::WideMemo, Variant(std::u16string(u"w")), VariantType::WideString, "w"},
      {FieldType::Decimal, Variant::Decimal("-12.3400"), VariantType::Decimal, "-12.3400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FieldTypeName(c.type));
    ClientDataSet ds = Make({{"v", c.type, 0, false}});
    ds.Append();
    ds.SetValue(0, c.in);
    ds.Post();
    // The null goes into a second row, so the row before it also shows that a null does not
    // disturb its neighbour.
    ds.Append();
    ds.SetValue(0, Variant::Null());
    ds.Post();
    ds.First();
    EXPECT_EQ(ds.Value(0).Type(), c.out_type);
    EXPECT_EQ(ds.Value(0).ToString(), c.text);
    ds.Next();
    // The column is defined as v and read as V, so this checks the lookup by name as well.
    EXPECT_EQ(ds.Value("V").Type(), VariantType::Null);
  }
}

TEST(ClientDataSet, ConvertsToTheColumnTypeOrRefuses) {
  struct Case {
    FieldType type;
    Variant in;
    std::string text;   // expected ToString() of the stored value
    std::string error;  // or the expected error
  };
  // Blanks around a number are ignored, and 2147483648 is one more than a 32-bit column can hold.
  // Currency rounds to four decimals, 1.23456 to 1.2346, yet keeps all digits of
  // 922337203685477.5807, the largest 64-bit count of ten-thousandths, which a double could not
  // hold exactly. Dates must be given year first, and a date without a time means midnight.
  const std::vector<Case> cases = {
      {FieldType::Integer, Variant(" 42 "), "42", ""},
      {FieldType::Integer, Variant(int64_t{1} << 31), "",
       "2147483648 is not a valid value for field 'v'. The allowed range is -2147483648 to "
       "2147483647"},
      {FieldType::Integer, Variant("abc"), "",
       "Could not convert variant of type (String) into type (Int64)"},
      {FieldType::Float, Variant(int32_t{3}), "3", ""},
      {FieldType::String, Variant(3.25), "3.25", ""},
      {FieldType::Currency, Variant("922337203685477.5807"), "922337203685477.5807", ""},
      {FieldType::Currency, Variant("1.23456"), "1.2346", ""},
      {FieldType::Currency, Variant(int32_t{7}), "7", ""},
      {FieldType::DateTime, Variant("2024-02-29 23:59:58.5"), "2024-02-29 23:59:58.500000", ""},
      {FieldType::DateTime, Variant("1969-12-31"), "1969-12-31 00:00:00", ""},
      {FieldType::DateTime, Variant("29/02/2024"), "",
       "Could not convert variant of type (String) into type (DateTime)"},
      {FieldType::DateTime, Variant(1.5), "",
       "Could not convert variant of type (Double) into type (DateTime)"},
      {FieldType::Boolean, Variant("TRUE"), "True", ""},
      {FieldType::Decimal, Variant("x1"), "",
       "Could not convert variant of type (String) into type (Double)"},
      {FieldType::WideString, Variant("\xc3\xa9"), "\xc3\xa9", ""},
  };
  // A value the column takes, stored before each case: a refused value must leave it in
  // place, null flag included.
  auto prior = [](FieldType t) {
    // The text "1" converts to each of the other column types in the table, but it is not a date.
    return t == FieldType::DateTime ? Variant("2000-01-02") : Variant("1");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FieldTypeName(c.type)) + " <- " + c.in.ToString());
    ClientDataSet ds = Make({{"v", c.type, 0, false}});
    ds.Append();
    ds.SetValue(0, prior(c.type));
    const Variant before = ds.Value(0);
    ASSERT_FALSE(before.IsNull());
    // ErrorOf returns this text when nothing was thrown, so one comparison serves both accepted
    // and refused values.
    std::string error = c.error.empty() ? "<no exception>" : c.error;
    EXPECT_EQ(ErrorOf([&] { ds.SetValue(0, c.in); }), error);
    if (c.error.empty()) {
      EXPECT_EQ(ds.Value(0).ToString(), c.text);
    } else {
      EXPECT_EQ(ds.Value(0), before) << "a refused value changes nothing";
    }
  }
}

TEST(ClientDataSet, NavigationStopsOnTheLastRecord) {
  ClientDataSet ds = Make({{"n", FieldType::Integer, 0, false}});
  // Without rows there is no current record: the dataset is at its end at once, the record number
  // is -1 and reading a value gives null and no error.
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.RecNo(), -1);
  EXPECT_TRUE(ds.Value(0).IsNull());
  for (int32_t i = 1; i <= 3; ++i) {
    ds.Append();
    ds.SetValue(0, Variant(i));
    ds.Post();
  }
  ds.First();
  std::vector<int64_t> seen;
  while (!ds.Eof()) {
    seen.push_back(ds.Value(0).ToInt64());
    ds.Next();
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));
  // Moving on from the last record sets Eof but leaves that record current. Record numbers start
  // at 0, so the last of three is 2, and code that looks for the end has to ask Eof and not the
  // record number.
  EXPECT_EQ(ds.RecNo(), 2);
  ds.MoveTo(1);
  EXPECT_EQ(ds.Value(0).ToInt64(), 2);
  // Valid positions are 0 to 2; the position just behind the last record is refused too.
  EXPECT_EQ(ErrorOf([&] { ds.MoveTo(3); }), "Record 3 out of range");
  EXPECT_EQ(ErrorOf([&] { ds.Value(1); }), "Field index 1 out of range");
  EXPECT_EQ(ErrorOf([&] { ds.Value("m"); }), "Field 'm' not found");
  ds.Close();
  EXPECT_FALSE(ds.Active());
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_EQ(ds.FieldDefs().size(), 1u) << "Close keeps the definitions";
}

// Rewriting text in rows other than the last leaves every other row intact, also across
// the arena's compaction.
TEST(ClientDataSet, RewritingTextKeepsOtherRows) {
  ClientDataSet ds = Make({{"s", FieldType::String, 0, false}});
  const int kRows = 300;
  for (int i = 0; i < kRows; ++i) {
    // No Post follows here: the next Append, or the move to another row, must keep the value just
    // set.
    ds.Append();
    ds.SetValue(0, Variant(std::string(100, static_cast<char>('a' + i % 26))));
  }
  // Each round gives the 150 even rows a new text, which leaves their former text as garbage in
  // the column's arena. The odd rows are never written again, so when the arena is compacted their
  // text has to move along with their start positions.
  for (int round = 0; round < 10; ++round)
    for (int i = 0; i < kRows; i += 2) {
      ds.MoveTo(i);
      // Appended, not std::to_string(...) + ":" + ...: g++ 12 at -O3 warns of an
      // overlapping copy there (-Wrestrict).
      std::string text = std::to_string(round);
      text.append(":").append(std::to_string(i));
      ds.SetValue(0, Variant(text));
    }
  for (int i = 0; i < kRows; ++i) {
    ds.MoveTo(i);
    // Odd rows still hold their first hundred letters, and even rows hold the text of the last
    // round, which is round 9.
    std::string want =
        i % 2 ? std::string(100, static_cast<char>('a' + i % 26)) : "9:" + std::to_string(i);
    ASSERT_EQ(ds.Value(0).ToString(), want) << "row " << i;
  }
  EXPECT_LT(ClientDataSetAccess::Storage(ds).MemoryUsed(), 100000u) << "garbage is compacted";
}

TEST(ClientDataSet, CopiesShareColumnsUntilWritten) {
  ClientDataSet a = Make({{"n", FieldType::Integer, 0, false}, {"s", FieldType::Memo, 0, false}});
  a.Append();
  a.SetValue(0, Variant(1));
  a.SetValue(1, Variant("one"));
  ClientDataSet b = a;
  // Equal pointers show that copying the dataset did not copy the column itself.
  EXPECT_EQ(ClientDataSetAccess::Storage(b).columns[1].get(),
            ClientDataSetAccess::Storage(a).columns[1].get());
  b.First();
  // Writing through b must first give b a column of its own, or the text would change in a as
  // well. The appended row likewise must not show up in the record count of a.
  b.SetValue(1, Variant("uno"));
  b.Append();
  b.SetValue(0, Variant(2));
  a.First();
  EXPECT_EQ(a.RecordCount(), 1);
  EXPECT_EQ(a.Value(1).ToString(), "one");
  EXPECT_EQ(b.RecordCount(), 2);
  b.First();
  EXPECT_EQ(b.Value(1).ToString(), "uno");

  ClientDataSet moved = std::move(b);
  EXPECT_EQ(moved.RecordCount(), 2);
  EXPECT_FALSE(b.Active());  // NOLINT(bugprone-use-after-move): moved-from reads as closed
}

}  // namespace
}  // namespace kdx
