// The push decoders behind streamed answers: a dataset stream and an answer message fed in
// pieces of any size (cut at every byte, random sizes) give the rows and values that the
// pull readers give for the whole bytes, and malformed bytes the same error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kdx/exception.h"
#include "wire/binary_answer.h"
#include "wire/codec.h"
#include "wire/dataset_stream.h"
#include "wire/message.h"

namespace kdx::wire {
namespace {

// Rows as text, one line per row, the same whichever decoder produced them.
std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first, so 0xA4 becomes "a4". The loop variable is
  // unsigned so that bytes from 0x80 up shift to an index within the sixteen digits.
  for (unsigned char c : b) out += {d[c >> 4], d[c & 15]};
  return out;
}

// Turns the decoder's callbacks into the same text that Pull builds, so the two can be compared as
// strings. The field list is kept from BeginDataset because Row is given only the values, and the
// type decides which getter to call.
struct Recorder : DatasetRowSink {
  std::string out;
  std::vector<StreamField> fields;
  void BeginDataset(const std::string& name, const std::vector<StreamField>& f) override {
    fields = f;
    out += "dataset " + name + " " + std::to_string(f.size()) + "\n";
  }
  void Row(StreamRow& row) override {
    for (size_t i = 0; i < fields.size(); ++i) {
      // The getters take no index, so values are read in field order. A null field is written as
      // "null" with no getter called, which keeps it apart from an empty string, written as
      // nothing before the bar.
      if (row.IsNull(i)) {
        out += "null|";
        continue;
      }
      switch (fields[i].type) {
        case StreamFieldType::Integer:
        case StreamFieldType::AutoInc: out += std::to_string(row.Int32()); break;
        case StreamFieldType::LargeInt:
        case StreamFieldType::Currency:
        case StreamFieldType::DateTime: out += std::to_string(row.Int64()); break;
        case StreamFieldType::Float: out += std::to_string(row.Double()); break;
        case StreamFieldType::Boolean: out += row.Boolean() ? "true" : "false"; break;
        case StreamFieldType::WideString:
        // The "w" marks a wide value, so a wide and a narrow string with the same bytes still give
        // different text.
        case StreamFieldType::WideMemo: out.append("w").append(Hex(row.WideBytes())); break;
        default: out += Hex(row.String()); break;
      }
      out += "|";
    }
    out += "\n";
  }
  void EndDataset() override { out += "end\n"; }
};

// The pull reader's reading of the same dataset: its whole rows as Recorder writes them,
// then "end" or the text of the exception (the push decoder checks a row whole before it
// hands it on, so a row that fails is not delivered).
std::string Pull(std::string_view stream, const std::string& name) {
  // Declared outside the try block so that the header and rows read before a failure stay in the
  // result, with the error text after them.
  std::string out;
  try {
    DatasetStreamReader r(stream);
    r.FindDataset(name);
    out += "dataset " + r.name() + " " + std::to_string(r.fields().size()) + "\n";
    while (r.NextRow()) {
      // The row is built apart and joined to the output once its last field has been read. An
      // exception in the middle of a row therefore leaves no partial line.
      std::string line;
      for (size_t i = 0; i < r.fields().size(); ++i) {
        if (r.IsNull(i)) {
          line += "null|";
          continue;
        }
        switch (r.fields()[i].type) {
          case StreamFieldType::Integer:
          case StreamFieldType::AutoInc: line += std::to_string(r.Int32()); break;
          case StreamFieldType::LargeInt:
          case StreamFieldType::Currency:
          case StreamFieldType::DateTime: line += std::to_string(r.Int64()); break;
          case StreamFieldType::Float: line += std::to_string(r.Double()); break;
          case StreamFieldType::Boolean: line += r.Boolean() ? "true" : "false"; break;
          case StreamFieldType::WideString:
          case StreamFieldType::WideMemo: {
            std::u16string w = r.WideString();
            std::string bytes;
            // Splits each UTF-16 unit low byte first, to match the bytes Recorder gets from
            // WideBytes: U+4E2D becomes 2d 4e, written "w2d4e" for a single character.
            for (char16_t c : w) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
            line.append("w").append(Hex(bytes));
            break;
          }
          default: line += Hex(r.String()); break;
        }
        line += "|";
      }
      line += "\n";
      out += line;
    }
    out += "end\n";
  } catch (const Exception& e) {
    out += std::string("error: ") + e.what();
  }
  return out;
}

// The push decoder's reading, the stream pushed in the pieces `cuts` gives.
std::string Push(std::string_view stream, const std::string& name,
                 const std::function<size_t()>& cut) {
  Recorder rec;
  try {
    // The decoder is told the total size before it sees any byte. Recorder lives outside the try
    // block, so rows delivered before an error are kept, as in Pull.
    DatasetStreamPushDecoder d(stream.size(), name, rec);
    while (!stream.empty()) {
      // The cut function must not return 0: the remaining stream would never shrink and the loop
      // would not end. Too large a cut is trimmed to what is left.
      const size_t n = std::min(cut(), stream.size());
      d.Push(stream.substr(0, n));
      stream.remove_prefix(n);
    }
    // Finish is inside the try block too, so an error it raises is recorded like one from Push.
    // For an empty stream it is the only call made after construction.
    d.Finish();
  } catch (const Exception& e) {
    rec.out += std::string("error: ") + e.what();
  }
  return rec.out;
}

// Three datasets: "Before" (skipped), "DynamicDataset" with every type, nulls, values long
// enough to span many pieces, and "After" (never read).
std::string SampleStream() {
  std::string out;
  DatasetStreamWriter w(out);
  w.BeginDataset("Before", {{"x", StreamFieldType::String, 0, false}});
  w.BeginRow();
  w.String("skipped");
  w.EndDataset();
  std::vector<StreamField> fields;
  for (int t = 1; t <= 13; ++t) {
    // Appended: "f" + std::to_string(t) makes g++ 12 at -O3 warn of an overlapping copy
    // (-Wrestrict).
    std::string name(1, 'f');
    name.append(std::to_string(t));
    // The third member follows t and the fourth is true for odd t, so the field descriptions
    // differ from one another in more than name and type.
    fields.push_back({name, static_cast<StreamFieldType>(t), t, t % 2 == 1});
  }
  w.BeginDataset("DynamicDataset", fields);
  for (int row = 0; row < 5; ++row) {
    w.BeginRow();
    for (size_t i = 0; i < fields.size(); ++i) {
      // Moves the nulls one column to the left with each row: columns 3, 7 and 11 in row 0, then
      // 2, 6 and 10 in row 1. Over five rows every column has at least one null and at least three
      // values.
      if ((row + i) % 4 == 3) {
        w.Null();
        continue;
      }
      switch (fields[i].type) {
        case StreamFieldType::Integer:
        case StreamFieldType::AutoInc: w.Int32(-row * 1000 - static_cast<int>(i)); break;
        case StreamFieldType::LargeInt:
        case StreamFieldType::Currency:
        // Above 32 bits, so losing the upper half of the value would change the text.
        case StreamFieldType::DateTime: w.Int64((int64_t{1} << 40) + row); break;
        // Multiples of one half are exact in binary and within the six decimals std::to_string
        // prints.
        case StreamFieldType::Float: w.Double(0.5 * row); break;
        case StreamFieldType::Boolean: w.Boolean(row % 2 == 0); break;
        case StreamFieldType::WideString:
        // Lengths grow with the row: row 0 gives an empty string that is not null, row 4 gives 12
        // units, or 24 bytes. The narrow strings and blobs below grow the same way, a blob up to
        // 160 bytes in row 4.
        case StreamFieldType::WideMemo: w.WideString(std::u16string(row * 3, u'\u4e2d')); break;
        case StreamFieldType::Blob: w.String(std::string(row * 40, static_cast<char>(0xA0 + row))); break;
        default: w.String(std::string(row * 7, static_cast<char>('a' + row))); break;
      }
    }
  }
  w.EndDataset();
  w.BeginDataset("After", {{"y", StreamFieldType::Integer, 0, false}});
  w.EndDataset();
  w.Finish();
  return out;
}

TEST(DatasetPushDecoder, GivesThePullReadersRowsWhateverThePieces) {
  const std::string stream = SampleStream();
  const std::string expected = Pull(stream, "DynamicDataset");
  // Without these two checks the comparisons below could pass with both decoders failing alike on
  // a bad sample.
  ASSERT_THAT(expected, ::testing::Not(::testing::HasSubstr("error")));
  ASSERT_THAT(expected, ::testing::EndsWith("end\n"));
  for (size_t k = 0; k <= stream.size(); ++k) {
    SCOPED_TRACE("cut at " + std::to_string(k));
    bool first = true;
    EXPECT_EQ(Push(stream, "DynamicDataset",
                   [&] {
                     // The first piece is k bytes and the second asks for the whole size, which
                     // Push trims to the rest. With k = 0 the whole stream goes in one piece,
                     // since a zero cut would never advance.
                     const size_t n = first ? k : stream.size();
                     first = false;
                     return n == 0 ? stream.size() : n;
                   }),
              expected);
  }
  // A fixed seed repeats the same cuts on every run, while the generator carries on between rounds
  // so that the rounds differ. Pieces are 1 to 40 bytes long.
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round)
    EXPECT_EQ(Push(stream, "DynamicDataset", [&] { return size_t{1} + rng() % 40; }), expected);
  EXPECT_EQ(Push(stream, "DynamicDataset", [] { return size_t{1}; }), expected);
}

TEST(DatasetPushDecoder, MalformedStreamsFailWithThePullReadersTexts) {
  const std::string stream = SampleStream();
  std::mt19937 rng(5);
  int failures = 0;
  // Asks for agreement, not for failure: a damaged stream that the pull reader still accepts must
  // give the same rows from the push decoder. The count of errors is kept for the check at the
  // end.
  auto check = [&](const std::string& bytes, const std::string& name) {
    const std::string pull = Pull(bytes, name);
    EXPECT_EQ(Push(bytes, name, [] { return size_t{1}; }), pull);
    EXPECT_EQ(Push(bytes, name, [&] { return size_t{1} + rng() % 64; }), pull);
    failures += pull.find("error: ") != std::string::npos;
  };
  // Every length the stream can be cut to, and every byte changed in a few ways.
  for (size_t k = 0; k < stream.size(); ++k) {
    SCOPED_TRACE("cut to " + std::to_string(k));
    check(stream.substr(0, k), "DynamicDataset");
  }
  for (size_t i = 0; i < stream.size(); ++i) {
    for (unsigned char v : {0x00, 0x7F, 0xFF}) {
      if (static_cast<unsigned char>(stream[i]) == v) continue;
      SCOPED_TRACE("byte " + std::to_string(i) + " set to " + std::to_string(v));
      // A fresh copy for each change, so exactly one byte differs from the sample.
      std::string bytes = stream;
      bytes[i] = static_cast<char>(v);
      check(bytes, "DynamicDataset");
    }
  }
  check(stream, "Missing");
  check("DABIN10", "DynamicDataset");
  // Makes sure that error texts were really compared, and not just streams that both sides could
  // read.
  EXPECT_GT(failures, 0);
}

// ---- answer messages ----

std::string Answer(const std::function<void(Writer&)>& values,
                   MessageKind kind = MessageKind::Response,
                   const std::string& method = "GetDataAndSchema") {
  std::string out;
  Writer w(out);
  // The header is well formed apart from the kind and method chosen by the caller. The body is
  // whatever the callback writes, so it can break the format on purpose.
  WriteMessageHeader(w, kind, "KDXDataservice", method);
  values(w);
  return out;
}

// The pull path's reading of the Result: TROBinMessage's header checks, then the Binary
// and the end of the message.
std::string PullAnswer(const std::string& message) {
  try {
    Reader r(message);
    MessageHeader h = ReadMessageHeader(r);
    // The order of the checks decides which text a message with several faults gives. An exception
    // is raised before the names are compared, and a wrong kind is reported before a wrong name.
    if (h.kind == MessageKind::Exception) {
      ExceptionBody b = ReadExceptionBody(r);
      throw ServerException(b.class_name, b.text);
    }
    if (h.kind != MessageKind::Response)
      throw DecodeException(std::string("Malformed data: the answer is a ") +
                            MessageKindName(h.kind) + " message, not a response");
    if (h.interface_name != "KDXDataservice" || h.method_name != "GetDataAndSchema")
      throw DecodeException("Malformed data: the answer is for " + h.interface_name + "." +
                            h.method_name + ", not for KDXDataservice.GetDataAndSchema");
    std::string out = "null";
    // An empty Binary gives "binary " and an absent one "null", so the two stay distinct. The text
    // is returned after the end check, so trailing bytes turn even a complete value into an error.
    if (r.Presence("Result")) out = "binary " + Hex(r.Raw(r.Count(1, "Result"), "Result"));
    r.ExpectEnd("answer");
    return out;
  } catch (const Exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string PushAnswer(std::string_view message, size_t piece) {
  std::string bytes;
  bool begun = false;
  try {
    // The callbacks write to locals declared before the decoder. Unlike the dataset helpers, this
    // one drops the bytes gathered before an error and returns the error text alone, as PullAnswer
    // does.
    BinaryAnswerDecoder d("KDXDataservice", "GetDataAndSchema", "Result",
                          {[&](uint64_t) { begun = true; },
                           [&](std::string_view b) { bytes.append(b); }});
    while (!message.empty()) {
      const size_t n = std::min(piece, message.size());
      d.Push(message.substr(0, n));
      message.remove_prefix(n);
    }
    d.Finish();
    // The first callback must have run for any Binary that is present, even an empty one, and must
    // not have run for a null.
    EXPECT_EQ(begun, !d.null_result());
    return d.null_result() ? "null" : "binary " + Hex(bytes);
  } catch (const Exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(BinaryAnswerDecoder, ReadsAnswersAsThePullPathDoes) {
  // The first body is given its length, 14, because a plain C string would stop at the zero byte
  // after 12 characters. The bodies with a bad count write the presence byte and count by hand,
  // such as a count of 50 followed by three bytes.
  const std::vector<std::pair<const char*, std::string>> messages = {
      {"binary", Answer([](Writer& w) { w.Binary(std::string("stream bytes\0\1", 14)); })},
      {"empty binary", Answer([](Writer& w) { w.Binary(std::string()); })},
      {"null binary", Answer([](Writer& w) { w.Binary(std::nullopt); })},
      {"trailing bytes", Answer([](Writer& w) { w.Binary(std::string("ab")); w.Int32(5); })},
      {"trailing after null", Answer([](Writer& w) { w.Binary(std::nullopt); w.Byte(0); })},
      {"negative count", Answer([](Writer& w) { w.Presence(true); w.Int32(-2); })},
      {"count over the rest", Answer([](Writer& w) { w.Presence(true); w.Int32(50); w.Raw("abc"); })},
      {"presence byte 2", Answer([](Writer& w) { w.Byte(2); })},
      {"exception", Answer([](Writer& w) { w.String("EArgumentError"); w.String("bad name"); },
                           MessageKind::Exception)},
      {"request kind", Answer([](Writer& w) { w.Binary(std::string("x")); }, MessageKind::Request)},
      {"other method", Answer([](Writer& w) { w.Binary(std::string("x")); },
                              MessageKind::Response, "GetDataAndSchemaEx")},
  };
  for (const auto& [name, message] : messages) {
    SCOPED_TRACE(name);
    // Runs from the empty message up to and including the whole one, so each case is tested both
    // complete and cut short at every byte.
    for (size_t k = 0; k <= message.size(); ++k) {
      SCOPED_TRACE("cut to " + std::to_string(k));
      const std::string cut = message.substr(0, k);
      const std::string expected = PullAnswer(cut);
      EXPECT_EQ(PushAnswer(cut, 1), expected);
      EXPECT_EQ(PushAnswer(cut, 5), expected);
      // A piece longer than the message is trimmed, so the whole cut arrives in one Push.
      EXPECT_EQ(PushAnswer(cut, cut.size() + 1), expected);
    }
  }
}

TEST(BinaryAnswerDecoder, AnExceptionAnswerRaisesAServerException) {
  const std::string message =
      Answer([](Writer& w) { w.String("EArgumentError"); w.String("bad name"); },
             MessageKind::Exception);
  // No callbacks are set, as an exception answer has no Binary to hand over.
  BinaryAnswerDecoder d("KDXDataservice", "GetDataAndSchema", "Result", {});
  // Outside the try block: the complete exception message must be accepted here, and the error
  // must come from Finish.
  d.Push(message);
  try {
    d.Finish();
    FAIL() << "no exception";
  } catch (const ServerException& e) {
    // The class name sent by the server is kept apart from the text. The message carries just "bad
    // name", and the words before it are added on this side.
    EXPECT_EQ(e.ClassName(), "EArgumentError");
    EXPECT_STREQ(e.what(), "An exception was raised on the server: bad name");
  }
}

}  // namespace
}  // namespace kdx::wire
