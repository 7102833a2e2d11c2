// Writes the seed corpora of the fuzz targets into DIR/<target>/: valid inputs of each
// kind, from which the fuzzer mutates. Usage: fuzz_seeds DIR
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <zstd.h>
#include "contract/KDXDataServerLib_Intf.h"
#include "contract/op_helpers.h"
#include "wire/dataset_stream.h"
#include "wire/frames.h"

namespace kc = kdx::contract;
namespace kw = kdx::wire;
using kc::testing::Sample;

namespace {

// Set once by main before the first Put; Put resolves each target's subdirectory against it.
std::filesystem::path g_dir;

// Creating the directory is harmless when it already exists, and a seed of the same name is
// overwritten. Binary mode keeps bytes such as 0x0A from being translated on platforms that do so.
void Put(const std::string& target, const std::string& name, const std::string& bytes) {
  std::filesystem::create_directories(g_dir / target);
  std::ofstream(g_dir / target / name, std::ios::binary).write(bytes.data(), bytes.size());
}

std::string Stream() {
  std::string out;
  kw::DatasetStreamWriter w(out);
  std::vector<kw::StreamField> fields;
  // Field types are taken by number, 1 to 13, so one dataset carries a column of each; only f3
  // gets true as its last member.
  for (int t = 1; t <= 13; ++t)
    fields.push_back({"f" + std::to_string(t), static_cast<kw::StreamFieldType>(t), 8, t == 3});
  w.BeginDataset("DynamicDataset", fields);
  for (int row = 0; row < 3; ++row) {
    w.BeginRow();
    for (const auto& f : fields) {
      // In the middle row, names of odd length become null: f10 to f13 have three characters,
      // while f1 to f9 have two and keep their values. Rows 0 and 2 hold no nulls.
      if (row == 1 && f.name.size() % 2) {
        w.Null();
        continue;
      }
      switch (f.type) {
        case kw::StreamFieldType::Integer:
        case kw::StreamFieldType::AutoInc:
          w.Int32(row);
          break;
        case kw::StreamFieldType::LargeInt:
        case kw::StreamFieldType::Currency:
        case kw::StreamFieldType::DateTime:
          w.Int64(row * 1000);
          break;
        case kw::StreamFieldType::Float:
          w.Double(row / 3.0);
          break;
        case kw::StreamFieldType::Boolean:
          w.Boolean(row == 2);
          break;
        case kw::StreamFieldType::WideString:
        case kw::StreamFieldType::WideMemo:
          w.WideString(u"wide");
          break;
        default:
          w.String("text");
          break;
      }
    }
  }
  w.EndDataset();
  w.Finish();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds DIR\n";
    return 2;
  }
  g_dir = argv[1];

  for (const kc::OperationInfo& op : kc::kOperations) {
    // fuzz_message uses the low 7 bits of byte 0 as an index into kOperations, so operation number
    // 1 is written as 0.
    const char index = static_cast<char>(op.number - 1);
    std::string req, ans;
    kw::Writer rw(req), aw(ans);
    kw::WriteMessageHeader(rw, kw::MessageKind::Request, kc::kServiceName, op.name);
    kw::WriteMessageHeader(aw, kw::MessageKind::Response, kc::kServiceName, op.name);
    // The result goes ahead of the output parameters because the target's Answer reads them in
    // that order.
    if (!op.IsProcedure()) kc::WriteAny(aw, op.result, Sample(op.result, 1));
    for (const kc::ParamInfo& p : op.params) {
      if (p.direction == kc::Dir::In)
        kc::WriteAny(rw, p.type, Sample(p.type, 2));
      else
        kc::WriteAny(aw, p.type, Sample(p.type, 3));
    }
    Put("fuzz_message", std::string(op.name) + ".request", index + req);
    // Bit 7 sends the input to Answer instead of Request; index 4, for example, becomes 0x84.
    Put("fuzz_message", std::string(op.name) + ".answer", static_cast<char>(index | 0x80) + ans);
  }
  // 0x80 is the answer bit with index 0, so this exception is decoded as the answer to the first
  // entry of kOperations.
  Put("fuzz_message", "exception.answer",
      "\x80" + kw::EncodeExceptionMessage(kc::kServiceName, "CheckConnection", "EDatabaseError",
                                          "boom"));

  const std::string stream = Stream();
  Put("fuzz_dataset_stream", "all_types", stream);

  // fuzz_frames: a piece-size byte, then frames whose "envelopes" are their plaintexts.
  {
    // Copying the plaintext mirrors the opener in fuzz_frames, which takes an envelope's bytes as
    // they are.
    kw::FrameWriter frames(
        [](std::string_view plain, std::string& envelope) { envelope.assign(plain); });
    std::string answer;
    kw::Writer aw(answer);
    kw::WriteMessageHeader(aw, kw::MessageKind::Response, kc::kServiceName, "GetDataAndSchema");
    aw.Binary(stream);
    // The target pushes the body in pieces of 1 + byte % 64, so 7 gives 8-byte pieces; the 0 used
    // for the aborted seed gives single bytes.
    std::string body(1, '\x07');
    frames.AppendMessage(answer, 64, body);
    Put("fuzz_frames", "answer_in_frames", body);
    kw::FrameWriter aborted(
        [](std::string_view plain, std::string& envelope) { envelope.assign(plain); });
    body.assign(1, '\x00');
    // At most the first 100 bytes of the answer are sent, and the abort frame then follows in
    // place of the rest.
    aborted.Append(std::string_view(answer).substr(0, 100), false, body);
    aborted.AppendAbort(kw::EncodeExceptionMessage(kc::kServiceName, "GetDataAndSchema",
                                                   "EDatabaseError", "boom"),
                        body);
    Put("fuzz_frames", "abort_after_rows", body);
  }

  // Must be the same key text as in fuzz_envelope, or the sealed seeds would fail authentication
  // there and never reach the later checks.
  auto keys = std::make_shared<const kw::EnvelopeKeys>("00112233445566778899aabbccddeeff");
  kw::EnvelopeCodec codec(keys, kw::EnvelopeOptions{});
  std::string big;
  for (int i = 0; big.size() < 6000; ++i) big += "row " + std::to_string(i) + ";";
  // The prefix is a char, not a string literal: "\0" would add nothing, and the mode byte would be
  // lost.
  Put("fuzz_envelope", "raw_small", '\0' + codec.Seal("hello"));
  Put("fuzz_envelope", "raw_compressed", '\0' + codec.Seal(big));
  // Sealed mode: flags, plain size, payload (unpadded, the target pads it).
  auto sealed = [](uint8_t flags, const std::string& payload, uint32_t plain) {
    std::string s(1, '\1');
    s += static_cast<char>(flags);
    // Low byte first, as the target reassembles it: 5 is written as 05 00 00 00.
    for (int i = 0; i < 4; ++i) s += static_cast<char>(plain >> (8 * i));
    return s + payload;
  };
  Put("fuzz_envelope", "sealed_plain", sealed(0, "hello", 5));
  // The buffer starts at zstd's worst-case size so that compression cannot run out of room, then
  // shrinks to the length actually written.
  std::string frame(ZSTD_compressBound(stream.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), stream.data(), stream.size(), 1));
  // The declared size is that of the stream before compression, not of the frame.
  Put("fuzz_envelope", "sealed_zstd", sealed(1, frame, static_cast<uint32_t>(stream.size())));
  // Version 2: a request and an answer as the codec seals them (raw modes 0 and 2, the
  // answer bound to the target's request salt), and the sealed mode 3 for plaintext.
  const kw::Salt request_salt = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  kw::SealParams v2;
  v2.version = kw::kEnvelopeVersionAes;
  std::string env2;
  codec.Seal("hello", env2, v2);
  Put("fuzz_envelope", "raw_v2_request", '\0' + env2);
  // Set only after the request seed is sealed, since it turns the next envelope into an answer.
  // The salt must equal kRequestSalt in fuzz_envelope, which mode 2 passes to Open.
  v2.answer_to = &request_salt;
  codec.Seal(big, env2, v2);
  Put("fuzz_envelope", "raw_v2_answer_compressed", '\2' + env2);
  // substr(1) drops the mode byte 1 that the lambda puts first, and 3 takes its place; the rest of
  // the layout is shared by both modes.
  Put("fuzz_envelope", "sealed_v2_plain", '\3' + sealed(0, "hello", 5).substr(1));
  // Flags 3 combine bit 0, used with the zstd payload, and bit 1, which makes the target bind the
  // envelope to its request salt.
  Put("fuzz_envelope", "sealed_v2_answer_zstd",
      '\3' + sealed(3, frame, static_cast<uint32_t>(stream.size())).substr(1));
  return 0;
}
