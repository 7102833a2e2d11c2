// Fuzzes the reading of a streamed answer: the frame reader, with the answer decoder and
// the dataset push decoder behind it, as the client's fetch uses them. Frames are "opened"
// by taking their bytes as they are (the envelope has a target of its own), so that the
// fuzzer reaches the framing and decoding checks. The first input byte chooses the piece
// sizes the body is pushed in. Must either finish or throw a kdx::Exception.
#include <memory>
#include <string>
#include <vector>

#include "kdx/exception.h"
#include "wire/binary_answer.h"
#include "wire/dataset_stream.h"
#include "wire/frames.h"

namespace kw = kdx::wire;

namespace {

// Reads every value of every row, as the fetch's loader does.
struct Sink : kw::DatasetRowSink {
  std::vector<kw::StreamField> fields;
  size_t bytes = 0;
  void BeginDataset(const std::string&, const std::vector<kw::StreamField>& f) override { fields = f; }
  void Row(kw::StreamRow& row) override {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (row.IsNull(i)) continue;
      switch (fields[i].type) {
        case kw::StreamFieldType::WideString:
        case kw::StreamFieldType::WideMemo: bytes += row.WideBytes().size(); break;
        case kw::StreamFieldType::String:
        case kw::StreamFieldType::Blob:
        case kw::StreamFieldType::Memo:
        case kw::StreamFieldType::Decimal: bytes += row.String().size(); break;
        default: row.Skip(fields[i].type); break;
      }
    }
  }
  void EndDataset() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Sink sink;
  std::unique_ptr<kw::DatasetStreamPushDecoder> stream;
  try {
    kw::BinaryAnswerDecoder answer(
        "KDXDataservice", "GetDataAndSchema", "Result",
        {[&](uint64_t length) {
           stream = std::make_unique<kw::DatasetStreamPushDecoder>(length, "DynamicDataset", sink);
         },
         [&](std::string_view bytes) { stream->Push(bytes); }});
    kw::FrameReader reader(
        [](std::string_view envelope, std::string& plain) { plain.assign(envelope); },
        {1u << 20, 16u << 20}, [&](std::string_view bytes) { answer.Push(bytes); });
    while (!body.empty()) {
      const size_t n = std::min(piece, body.size());
      reader.Push(body.substr(0, n));
      body.remove_prefix(n);
    }
    reader.Finish();
    answer.Finish();
    if (stream) stream->Finish();
  } catch (const kdx::Exception&) {
  }
  return 0;
}
