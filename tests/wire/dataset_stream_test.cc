// Dataset stream: every field type written and read back with nulls, and streams that are
// not in the format, cut short or naming what does not exist rejected with a clear text.
#include "wire/dataset_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kdx/exception.h"

namespace kdx::wire {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each outcome comes back as text: a foreign exception gets a prefix and a normal return gives "no
// exception". No failure is recorded here, so callers must compare the result with the text they
// expect.
std::string DecodeError(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const DecodeException& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not a DecodeException: ") + e.what();
  }
  return "no exception";
}

std::vector<StreamField> AllTypes() {
  std::vector<StreamField> f;
  // Type bytes run from 1 to 13. Deriving the size and the required flag from t gives neighbouring
  // fields different attributes: t = 3 makes an optional Integer of size 30, t = 4 a required
  // field of size 40.
  for (int t = 1; t <= 13; ++t) {
    auto type = static_cast<StreamFieldType>(t);
    f.push_back({std::string("f_") + StreamFieldTypeName(type), type, t * 10, t % 2 == 0});
  }
  return f;
}

// Writes the value of row `row` for field `type`: row 1 is all null, row 2 alternates.
void WriteValue(DatasetStreamWriter& w, StreamFieldType type, int row) {
  // There is no default, so a type added to the enumeration writes nothing here until it gets a
  // case, and rows then lack a value for its field. CheckValue must expect exactly what is written
  // here for the same row.
  switch (type) {
    case StreamFieldType::String:
      w.String("text" + std::to_string(row));
      break;
    case StreamFieldType::WideString:
      w.WideString(u"w\u00e9de");
      break;
    case StreamFieldType::Integer:
      w.Int32(-row);
      break;
    case StreamFieldType::LargeInt:
      w.Int64(int64_t{1} << 40);
      break;
    case StreamFieldType::AutoInc:
      w.Int32(row + 100);
      break;
    case StreamFieldType::Float:
      // Multiples of 0.25 are exact in binary, so the reading side can compare for equality.
      w.Double(0.25 * row);
      break;
    case StreamFieldType::Currency:
      w.Int64(-123400);
      break;
    case StreamFieldType::Boolean:
      w.Boolean(row % 2 == 0);
      break;
    case StreamFieldType::DateTime:
      w.Int64(1700000000000000);
      break;
    case StreamFieldType::Blob:
      w.String(std::string("\0\xFF\x01", 3));
      break;
    case StreamFieldType::Memo:
      // 300 characters make the count outgrow one byte: 300 is 0x12C, stored as 2C 01 00 00.
      w.String(std::string(300, 'm'));
      break;
    case StreamFieldType::WideMemo:
      w.WideString(std::u16string(5, u'\u4e2d'));
      break;
    case StreamFieldType::Decimal:
      w.String("-12.3400");
      break;
  }
}

// Reads exactly one value, which moves the reader on to the next field. It is meant for a field
// that is not null; ReadSample asks IsNull first.
void CheckValue(DatasetStreamReader& r, StreamFieldType type, int row) {
  SCOPED_TRACE(StreamFieldTypeName(type));
  switch (type) {
    case StreamFieldType::String:
      EXPECT_EQ(r.String(), "text" + std::to_string(row));
      break;
    case StreamFieldType::WideString:
      EXPECT_EQ(r.WideString(), u"w\u00e9de");
      break;
    case StreamFieldType::Integer:
      EXPECT_EQ(r.Int32(), -row);
      break;
    case StreamFieldType::LargeInt:
      EXPECT_EQ(r.Int64(), int64_t{1} << 40);
      break;
    case StreamFieldType::AutoInc:
      EXPECT_EQ(r.Int32(), row + 100);
      break;
    case StreamFieldType::Float:
      EXPECT_EQ(r.Double(), 0.25 * row);
      break;
    case StreamFieldType::Currency:
      EXPECT_EQ(r.Int64(), -123400);
      break;
    case StreamFieldType::Boolean:
      EXPECT_EQ(r.Boolean(), row % 2 == 0);
      break;
    case StreamFieldType::DateTime:
      EXPECT_EQ(r.Int64(), 1700000000000000);
      break;
    case StreamFieldType::Blob:
      EXPECT_EQ(r.String(), std::string("\0\xFF\x01", 3));
      break;
    case StreamFieldType::Memo:
      EXPECT_EQ(r.String(), std::string(300, 'm'));
      break;
    case StreamFieldType::WideMemo:
      EXPECT_EQ(r.WideString(), std::u16string(5, u'\u4e2d'));
      break;
    case StreamFieldType::Decimal:
      EXPECT_EQ(r.String(), "-12.3400");
      break;
  }
}

// The writing and the checking side share this rule. In row 2, field 0 has a value and field 1 is
// null; rows 0 and 3 have no nulls.
bool IsNullAt(int row, size_t field) { return row == 1 || (row == 2 && field % 2 == 1); }

// Two datasets: "Other" (one field, one row) first, then "DynamicDataset" with every type
// and four rows (all values, all null, alternate null, all values).
std::string SampleStream() {
  std::string out;
  DatasetStreamWriter w(out);
  // This dataset stands first, so a search for "DynamicDataset" has to pass over a complete
  // dataset with a row.
  w.BeginDataset("Other", {{"x", StreamFieldType::Integer, 0, true}});
  w.BeginRow();
  w.Int32(7);
  w.EndDataset();
  const auto fields = AllTypes();
  w.BeginDataset("DynamicDataset", fields);
  for (int row = 0; row < 4; ++row) {
    w.BeginRow();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (IsNullAt(row, i))
        w.Null();
      else
        WriteValue(w, fields[i].type, row);
    }
  }
  w.EndDataset();
  w.Finish();
  return out;
}

// Returns void for the ASSERT macros. On a damaged stream the reader's exception leaves this
// function, which is how the cut-short test gets its text.
void ReadSample(std::string_view stream) {
  DatasetStreamReader r(stream);
  ASSERT_EQ(r.dataset_count(), 2);
  r.FindDataset("DynamicDataset");
  const auto expected = AllTypes();
  // Fatal, because the loop below indexes both lists up to the expected size.
  ASSERT_EQ(r.fields().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(r.fields()[i].name, expected[i].name);
    EXPECT_EQ(r.fields()[i].type, expected[i].type);
    EXPECT_EQ(r.fields()[i].size, expected[i].size);
    EXPECT_EQ(r.fields()[i].required, expected[i].required);
  }
  int row = 0;
  for (; r.NextRow(); ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(r.IsNull(i), IsNullAt(row, i)) << i;
      if (!r.IsNull(i)) CheckValue(r, expected[i].type, row);
    }
  }
  EXPECT_EQ(row, 4);
  EXPECT_FALSE(r.NextDataset());
}

TEST(DatasetStream, EveryFieldTypeRoundTripsWithNulls) {
  const std::string s = SampleStream();
  EXPECT_EQ(s.substr(0, 12), std::string("DABIN100\x02\0\0\0", 12));
  ReadSample(s);
}

TEST(DatasetStream, UnreadValuesAndRowsAreSkipped) {
  const std::string s = SampleStream();
  DatasetStreamReader r(s);
  ASSERT_TRUE(r.NextDataset());
  EXPECT_EQ(r.name(), "Other");
  ASSERT_TRUE(r.NextDataset());  // skips Other's row
  EXPECT_EQ(r.name(), "DynamicDataset");
  ASSERT_TRUE(r.NextRow());
  EXPECT_EQ(r.String(), "text0");  // then leave the rest of the row unread
  // The three NextRow calls enter rows 1, 2 and 3 without reading the first two of them; this
  // first call must also step over the twelve values left in row 0.
  ASSERT_TRUE(r.NextRow());
  ASSERT_TRUE(r.NextRow());
  ASSERT_TRUE(r.NextRow());
  EXPECT_EQ(r.String(), "text3");
  EXPECT_EQ(r.WideString(), u"w\u00e9de");
  EXPECT_FALSE(r.NextRow());
  // The NextRow that returned false has also consumed the end marker, so the position is at the
  // end of the stream.
  EXPECT_EQ(r.position(), s.size());
}

TEST(DatasetStream, ByteLayoutOfAFieldAndARow) {
  std::string out;
  DatasetStreamWriter w(out);
  w.BeginDataset(
      "D", {{"a", StreamFieldType::Integer, 4, true}, {"b", StreamFieldType::String, 20, false}});
  w.BeginRow();
  w.Null();
  w.String("hi");
  w.EndDataset();
  w.Finish();
  // A row is a marker byte 1, a null bitmap and the values that exist. Two fields need one bitmap
  // byte; bit 0 stands for field a, so the byte is 1 and no value bytes follow for a.
  static const char kExpected[] =
      "DABIN100\x01\0\0\0"             // signature, one dataset
      "\x01\0\0\0D"                    // name
      "\x02\0\0\0"                     // two fields
      "\x01\0\0\0a\x03\x04\0\0\0\x01"  // a: Integer, size 4, required
      "\x01\0\0\0b\x01\x14\0\0\0\x00"  // b: String, size 20
      "\x01\x01\x02\0\0\0hi"           // row: a null, b = "hi"
      "\x00";                          // end of dataset
  // sizeof counts the NUL that ends the literal; taking one off removes it and keeps the end
  // marker, which is written out as the last byte.
  const std::string expected(kExpected, sizeof kExpected - 1);
  EXPECT_EQ(out, expected);
}

TEST(DatasetStream, MalformedStreamsAreRejectedWithTheirText) {
  const std::string good = SampleStream();
  // Offset of the first field's type byte of "Other" ("DABIN100", count, "Other", count,
  // field name "x").
  const size_t type_at = 8 + 4 + 9 + 4 + 5;
  // The sum is 30. Other offsets in the table build on it: the size takes four bytes, so the flags
  // are at type_at + 5 and the row marker at type_at + 6.
  ASSERT_EQ(good[type_at], 3);
  struct Case {
    const char* name;
    std::string stream;
    std::function<void(DatasetStreamReader&)> read;
    std::string error;
  };
  auto find = [](DatasetStreamReader& r) { r.FindDataset("DynamicDataset"); };
  auto with = [&](size_t at, char v) {
    std::string s = good;
    s[at] = v;
    return s;
  };
  // The broken field and row belong to "Other", yet the search for "DynamicDataset" reports them:
  // a dataset passed over is decoded and checked too. Those offsets are one past the byte read, so
  // the type byte at 30 gives 31. A dataset takes at least 9 bytes (name count, field count, end
  // marker), so a count of 2 needs 18 and 17 are refused. Names are compared with regard to letter
  // case.
  const std::vector<Case> cases = {
      {"empty", "", find, "Invalid data stream: it does not begin with \"DABIN100\""},
      {"other signature", "DABIN101" + good.substr(8), find,
       "Invalid data stream: it does not begin with \"DABIN100\""},
      {"signature only", "DABIN10", find,
       "Invalid data stream: it does not begin with \"DABIN100\""},
      {"no count", "DABIN100", find, "Malformed data: dataset count truncated at offset 8"},
      {"negative count", std::string("DABIN100\xFF\xFF\xFF\xFF", 12), find,
       "Malformed data: dataset count is negative (-1) at offset 8"},
      {"count past the end", std::string("DABIN100\x02\0\0\0", 12) + std::string(17, '\0'), find,
       "Malformed data: dataset count of 2 exceeds the remaining 17 bytes at offset 8"},
      {"unknown type byte 0", with(type_at, 0), find,
       "Malformed data: field type byte 0 is unknown at offset 31"},
      {"unknown type byte 14", with(type_at, 14), find,
       "Malformed data: field type byte 14 is unknown at offset 31"},
      {"unknown field flags", with(type_at + 5, 2), find,
       "Malformed data: field flags has unknown bits at offset 36"},
      {"bad row marker", with(type_at + 6, 2), find,
       "Malformed data: row marker byte 2 is invalid at offset 37"},
      {"missing dataset", good, [](DatasetStreamReader& r) { r.FindDataset("dynamicdataset"); },
       "Dataset \"dynamicdataset\" not found in the data stream"},
      {"no datasets", std::string("DABIN100\0\0\0\0", 12), find,
       "Dataset \"DynamicDataset\" not found in the data stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeError([&] {
                DatasetStreamReader r(c.stream);
                c.read(r);
              }),
              c.error);
  }
}

TEST(DatasetStream, CutShortAtEveryPositionIsRejected) {
  const std::string good = SampleStream();
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE("length " + std::to_string(n));
    const std::string cut = good.substr(0, n);
    std::string error = DecodeError([&] { ReadSample(cut); });
    // Where the cut falls decides which check notices it, so only a part of the text can be fixed
    // here.
    EXPECT_THAT(
        error, ::testing::AnyOf(StartsWith("Malformed data: "), StartsWith("Invalid data stream: "),
                                HasSubstr("not found in the data stream")));
  }
}

// Found by fuzz_dataset_stream: a row of a dataset without fields copied its empty null
// bitmap through a null pointer (undefined behaviour, reported by the sanitizer build).
TEST(DatasetStream, RegressionRowOfADatasetWithoutFields) {
  // After the signature come a count of 1, a name of 0x0E = 14 bytes and a field count of 0. The
  // next byte, 01, is a row marker and the 00 behind it the end marker, as a row without fields
  // has neither bitmap nor values.
  static const unsigned char kInput[] = {
      0x44, 0x41, 0x42, 0x49, 0x4e, 0x31, 0x30, 0x30, 0x01, 0x00, 0x00, 0x00, 0x0e,
      0x00, 0x00, 0x00, 0x44, 0x79, 0x6e, 0x61, 0x6d, 0x69, 0x63, 0x44, 0x61, 0x74,
      0x11, 0x32, 0x0c, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x49,
      0x4e, 0xb1, 0x0e, 0x00, 0x00, 0x01, 0x00, 0x30, 0x00, 0x30, 0x00};
  DatasetStreamReader r(std::string_view(reinterpret_cast<const char*>(kInput), sizeof kInput));
  ASSERT_TRUE(r.NextDataset());
  EXPECT_TRUE(r.fields().empty());
  ASSERT_TRUE(r.NextRow());
  EXPECT_FALSE(r.NextRow());  // the end marker right after the row
  // The dataset count of 1 ends the walk here, although the input has more bytes.
  EXPECT_FALSE(r.NextDataset());

  // The same shape written by the writer reads back: two rows, no values.
  std::string out;
  DatasetStreamWriter w(out);
  w.BeginDataset("DynamicDataset", {});
  // Without fields a row is complete as soon as it begins, so the next may follow at once.
  w.BeginRow();
  w.BeginRow();
  w.EndDataset();
  w.Finish();
  DatasetStreamReader back(out);
  back.FindDataset("DynamicDataset");
  EXPECT_TRUE(back.NextRow());
  EXPECT_TRUE(back.NextRow());
  EXPECT_FALSE(back.NextRow());
}

TEST(DatasetStream, ReadingAgainstTheSchemaIsAnError) {
  std::string out;
  DatasetStreamWriter w(out);
  w.BeginDataset("D", {{"a", StreamFieldType::Integer, 0, false}});
  w.BeginRow();
  // This fills the single field and completes the row; the next value then has no row to go to.
  w.Int32(1);
  EXPECT_THROW(
      {
        try {
          w.Int32(2);
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "Dataset stream writer misuse: value outside a row");
          // Thrown again because EXPECT_THROW must see the exception; the inner handler only
          // checks its text.
          throw;
        }
      },
      Exception);
  // The refused value left the writer usable: the dataset can still be closed and read back.
  w.EndDataset();
  w.Finish();

  DatasetStreamReader r(out);
  r.FindDataset("D");
  ASSERT_TRUE(r.NextRow());
  try {
    // The reader knows the field's type from the stream and refuses a read of another type instead
    // of taking the integer's bytes for a string's count.
    r.String();
    ADD_FAILURE() << "read a String from an Integer field";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Dataset stream field type mismatch");
  }
}

}  // namespace
}  // namespace kdx::wire
