// The kdx-wire program itself, run through the shell: encode then decode through a pipe,
// the key sources, compression, and the exit status and error text of each failure.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "wire/envelope.h"
#include "wire_json.h"

#ifndef KDX_WIRE_BINARY
#error "KDX_WIRE_BINARY must name the kdx-wire program"
#endif

namespace {

using kdx::wiretool::Json;

// Runs the kdx-wire program as a user would, through shell commands, and compares its output,
// error text and exit status with what the wire library gives for the same input. The fixture
// keeps a folder for each test process, holding the key file, the inputs and the captured `out`
// and `err`. Tests write their input with Write(), pass its path to Shell() and examine the
// ProgramRun it returns. The wrong-key cases use kOtherKey.
constexpr char kKey[] = "00112233445566778899aabbccddeeff";
constexpr char kOtherKey[] = "ffeeddccbbaa99887766554433221100";
// The same eight bytes as kIvHex, once for the library and once for the command line; change both
// together or the comparison of envelopes fails.
constexpr uint8_t kIv[8] = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr char kIvHex[] = "0001020304050607";

// `status` stays -1 when the shell did not exit normally, a value no exit status can have.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

class KdxWireProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("kdx_wire_cli_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The file ends in a newline, as an editor would leave it, so the tests also show that the
    // program accepts one after the key text.
    key_file_ = Write("key", std::string(kKey) + "\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // The stream is a temporary that closes at the end of its statement, so the content is written
  // out before the path is returned and a program can read it at once.
  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs `command` through the shell with KDX_KEY_TEXT unset unless `command` sets it;
  // "kdx-wire" in `command` names the program under test.
  ProgramRun Shell(std::string command, const std::string& input_file) {
    const std::string program = std::string("'") + KDX_WIRE_BINARY + "'";
    // The search resumes after the inserted path, because that path may itself contain "kdx-wire"
    // and would otherwise be replaced again without end. Every occurrence is replaced, so file
    // names in a command must not contain the word.
    for (size_t at = command.find("kdx-wire"); at != std::string::npos;
         at = command.find("kdx-wire", at + program.size()))
      command.replace(at, 8, program);
    // The parentheses make the redirections apply to the whole command: in a pipeline the first
    // program reads the input file, `out` receives the last one's output and `err` collects the
    // errors of both. The `cd` lets commands name files such as `key` without a path.
    const std::string line = "unset KDX_KEY_TEXT; cd '" + dir_.string() + "' && (" + command +
                             ") < '" + input_file + "' > out 2> err";
    ProgramRun run;
    int raw = std::system(line.c_str());
    // std::system returns a wait status, not an exit code, so it must be unpacked. For a pipeline
    // the code is that of its last program.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // The next run overwrites both files, so they are copied into the result now.
    run.out = Read("out");
    run.err = Read("err");
    return run;
  }

  std::filesystem::path dir_;
  std::string key_file_;
};

// A request with values that need every special form: bytes that are not UTF-8, a
// structure, a null array.
const char kRequestJson[] = R"({
  "kind": "request",
  "interface": "KDXDataservice",
  "method": "ExecuteSQLEx",
  "values": [
    {"name": "vDataname", "type": "String", "value": "demo"},
    {"name": "vSQL", "type": "String", "value": {"base64": "c2VsZWN0IP8="}},
    {"name": "vQueryFuncs", "type": "kdxQueryFuncs",
     "value": {"AuthorityID": 1, "AuthorityName": "a", "Definitions": null, "IntDBType": 2}},
    {"name": "vInsertStr", "type": "String", "value": ""}
  ]
})";

// The round trip must give back the same document, and the empty `err` shows that the encoding
// half, whose exit status the pipeline hides, reported nothing.
TEST_F(KdxWireProgram, EncodeThenDecodeThroughAPipe) {
  const std::string input = Write("in.json", kRequestJson);
  const Json document = kdx::wiretool::ParseJson(kRequestJson);

  ProgramRun piped =
      Shell("kdx-wire encode --key-text-file key | kdx-wire decode --key-text-file key", input);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, kdx::wiretool::FormatJson(document, false));

  // With a fixed IV the envelope is exactly the library's.
  ProgramRun encoded =
      Shell(std::string("kdx-wire encode --key-text-file key --iv ") + kIvHex, input);
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  kdx::wire::EnvelopeCodec codec(std::make_shared<kdx::wire::EnvelopeKeys>(kKey), {});
  std::string expected;
  // The library seals the same message with the same key and IV, so the bytes can be compared
  // directly.
  codec.Seal(kdx::wiretool::JsonToMessage(document), expected, kIv);
  EXPECT_EQ(encoded.out, expected);
}

TEST_F(KdxWireProgram, KeyFromTheEnvironmentAndPlainMessages) {
  const std::string input = Write("in.json", kRequestJson);
  const Json document = kdx::wiretool::ParseJson(kRequestJson);
  const std::string message = kdx::wiretool::JsonToMessage(document);

  // An assignment before a command holds for that command only, so each side of the pipe needs its
  // own.
  ProgramRun env =
      Shell(std::string("KDX_KEY_TEXT=") + kKey + " kdx-wire encode | KDX_KEY_TEXT=" + kKey +
                " kdx-wire decode --compact",
            input);
  EXPECT_EQ(env.status, 0) << env.err;
  EXPECT_EQ(env.out, kdx::wiretool::FormatJson(document, true));

  // Shell() has unset the variable and no key option is given, so this also shows that --plain
  // needs no key. The output is the bare message, byte for byte.
  ProgramRun plain = Shell("kdx-wire encode --plain", input);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, message);
  ProgramRun back = Shell("kdx-wire decode --plain --compact", Write("message.bin", message));
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, kdx::wiretool::FormatJson(document, true));
}

TEST_F(KdxWireProgram, CompressesLargeMessagesUnlessTold) {
  // A run of 20000 equal letters compresses very well, which lets the size limits below tell the
  // two outputs apart by a wide margin.
  const std::string big_json =
      R"({"kind":"request","interface":"KDXDataservice","method":"ExecuteSQL","values":[)"
      R"({"name":"vDataname","type":"String","value":"demo"},)"
      R"({"name":"vSQL","type":"String","value":")" +
      std::string(20000, 'a') + R"("}]})";
  const std::string input = Write("big.json", big_json);
  ProgramRun compressed = Shell("kdx-wire encode --key-text-file key", input);
  ProgramRun uncompressed = Shell("kdx-wire encode --key-text-file key --no-compression", input);
  ASSERT_EQ(compressed.status, 0) << compressed.err;
  ASSERT_EQ(uncompressed.status, 0) << uncompressed.err;
  // Byte 5 is read next, so shorter output has to stop the test first.
  ASSERT_GT(compressed.out.size(), 5u);
  ASSERT_GT(uncompressed.out.size(), 5u);
  // Byte 5 holds the flags: the compressed flag in the first envelope, zero in the second.
  EXPECT_EQ(compressed.out[5], kdx::wire::kFlagCompressed);
  EXPECT_EQ(uncompressed.out[5], 0);
  EXPECT_LT(compressed.out.size(), 1000u);
  EXPECT_GT(uncompressed.out.size(), 20000u);
  // The decode command is the same for both and takes no compression option; the envelope's flag
  // tells it what to do.
  for (const std::string& envelope : {compressed.out, uncompressed.out}) {
    ProgramRun decoded =
        Shell("kdx-wire decode --key-text-file key --compact", Write("env.bin", envelope));
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out, kdx::wiretool::FormatJson(kdx::wiretool::ParseJson(big_json), true));
  }
}

// Each case runs one failing command. Status 1 stands for a failure while working, with its exact
// text; status 2 for a command line the option parser rejects, where only the presence of a text
// is checked.
TEST_F(KdxWireProgram, FailuresExitNonZeroWithTheirReason) {
  const std::string json = Write("in.json", kRequestJson);
  kdx::wire::EnvelopeCodec codec(std::make_shared<kdx::wire::EnvelopeKeys>(kKey), {});
  const std::string envelope = Write(
      "env.bin", codec.Seal(kdx::wiretool::JsonToMessage(kdx::wiretool::ParseJson(kRequestJson))));
  Write("other-key", kOtherKey);
  struct Case {
    std::string command;
    std::string input;
    int status;
    std::string err;  // for status 1; usage errors (2) print CLI11's text
  };
  // The numbers in the messages follow from the inputs: "KDXE\x01" is 5 bytes; the key text ending
  // in 778 has 17 characters, an odd count; {"kind": is 8 characters long, so the parser fails at
  // column 9; and --iv 0011 has 4 of the 16 characters needed. Decoding an envelope with --plain
  // fails at offset 4, just after the four magic bytes were read.
  const Case cases[] = {
      {"kdx-wire decode --key-text-file other-key", envelope, 1,
       "kdx-wire: Invalid envelope: authentication failed (wrong key text or altered bytes)\n"},
      {std::string("kdx-wire decode --key-text ") + kOtherKey, envelope, 1,
       "kdx-wire: Invalid envelope: authentication failed (wrong key text or altered bytes)\n"},
      {"kdx-wire decode --key-text-file key", Write("short.bin", "KDXE\x01"), 1,
       "kdx-wire: Invalid envelope: too short (5 bytes)\n"},
      {"kdx-wire decode --plain", envelope, 1,
       "kdx-wire: Malformed data: message magic is not \"KDXM\" at offset 4\n"},
      {"kdx-wire decode", envelope, 1,
       "kdx-wire: No key text: give --key-text-file FILE or set KDX_KEY_TEXT (or use --plain for "
       "a bare message)\n"},
      {"kdx-wire decode --key-text 00112233445566778", envelope, 1,
       "kdx-wire: Invalid key text: it must hold 8 to 112 hexadecimal characters, an even number "
       "of them\n"},
      {"kdx-wire encode --key-text-file key", Write("bad.json", "{\"kind\":"), 1,
       "kdx-wire: Malformed JSON: parse error at line 1, column 9: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal\n"},
      {"kdx-wire encode --key-text-file key",
       Write("unknown.json",
             R"({"kind":"request","interface":"KDXDataservice","method":"Nope","values":[]})"),
       1, "kdx-wire: Unknown method \"Nope\"\n"},
      {"kdx-wire encode --key-text-file key --iv 0011", json, 1,
       "kdx-wire: --iv needs exactly 16 hexadecimal characters (8 bytes)\n"},
      {"kdx-wire encode --plain --key-text-file key", json, 2, ""},
      {"kdx-wire decode --key-text-file key --key-text 0011223344556677", envelope, 2, ""},
      {"kdx-wire", json, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ProgramRun run = Shell(c.command, c.input);
    EXPECT_EQ(run.status, c.status);
    // A failed run must leave standard output empty, so that a program further down a pipe does
    // not take partial data for a result.
    EXPECT_EQ(run.out, "");
    if (c.status == 1) {
      EXPECT_EQ(run.err, c.err);
    } else {
      EXPECT_NE(run.err, "");
    }
    // Key texts must not leak into error messages, not even the one given on the command line in
    // the second case.
    EXPECT_EQ(run.err.find(kKey), std::string::npos);
    EXPECT_EQ(run.err.find(kOtherKey), std::string::npos);
  }
}

}  // namespace
