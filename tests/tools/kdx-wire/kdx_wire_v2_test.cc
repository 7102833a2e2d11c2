// kdx-wire with envelope version 2: it reproduces the golden version-2 envelopes from their
// messages, decodes an answer only with its request's salt, and refuses options that
// belong to the other version.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#ifndef KDX_WIRE_BINARY
#error "KDX_WIRE_BINARY must name the kdx-wire program"
#endif

namespace {

// Checks the aes256gcm envelopes of kdx-wire against golden files and checks which options it
// refuses. The fixture finds the golden folder through KDX_TEST_DATA and makes a scratch folder;
// Shell() runs a command there and returns its exit status, output and errors as a ProgramRun.
// Commands carry their own input redirection from a golden file. An answer is bound to its request
// by the request's salt, so the same salt appears in the encoding and decoding tests.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, so a missing golden envelope shows up as
// a mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class KdxWireV2 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* data = std::getenv("KDX_TEST_DATA");
    // A failed assertion in SetUp keeps the test body from running, so no test works with an empty
    // golden path.
    ASSERT_NE(data, nullptr) << "KDX_TEST_DATA is not set";
    // Shell() changes into the scratch folder before it opens these files, while ReadFile() opens
    // them from the test's own folder, so KDX_TEST_DATA has to be an absolute path.
    golden_ = std::string(data) + "/golden/";
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("kdx_wire_v2_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs `command` through the shell in the test's folder; "kdx-wire" names the program.
  ProgramRun Shell(std::string command) {
    const std::string program = std::string("'") + KDX_WIRE_BINARY + "'";
    // Continuing behind the inserted path avoids replacing a "kdx-wire" inside it over and over.
    // Golden paths are part of the command too, so they must not contain that word.
    for (size_t at = command.find("kdx-wire"); at != std::string::npos;
         at = command.find("kdx-wire", at + program.size()))
      command.replace(at, 8, program);
    const std::string line =
        "unset KDX_KEY_TEXT; cd '" + dir_.string() + "' && (" + command + ") > out 2> err";
    ProgramRun run;
    const int raw = std::system(line.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = ReadFile((dir_ / "out").string());
    run.err = ReadFile((dir_ / "err").string());
    return run;
  }

  std::string golden_;
  std::filesystem::path dir_;
};

// The salt of the golden request; the golden answer was made with it as --answer-to, so only this
// value opens that answer.
constexpr char kRequestSalt[] = "000102030405060708090a0b0c0d0e0f";

// Each golden message is decoded to JSON and encoded again. Key text, salt and time are all given,
// which leaves nothing to chance, so the result can be compared with the stored envelope byte for
// byte.
TEST_F(KdxWireV2, ReproducesTheGoldenEnvelopes) {
  // `name` is the stem of the expected .env file, `msg` that of the .msg file fed in, and `args`
  // the options for encoding.
  struct Case {
    const char* name;
    const char* msg;
    const char* args;
  };
  const Case cases[] = {
      {"check_connection_request_v2", "check_connection_request",
       "--key-text 6b64782d676f6c64656e2d6b6579 --salt 000102030405060708090a0b0c0d0e0f "
       "--time 1767225600000000"},
      {"get_table_names_response_v2", "get_table_names_response",
       "--key-text 0BADC0DE --salt 101112131415161718191a1b1c1d1e1f --time 1767225600250000 "
       "--answer-to 000102030405060708090a0b0c0d0e0f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = Shell("kdx-wire decode --plain < '" + golden_ + c.msg +
                                 ".msg' | kdx-wire encode --cipher aes256gcm " + c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, ReadFile(golden_ + c.name + ".env"));
  }
}

TEST_F(KdxWireV2, DecodesAnAnswerOnlyWithItsRequestsSalt) {
  const std::string env = "'" + golden_ + "get_table_names_response_v2.env'";
  const ProgramRun bound =
      Shell("kdx-wire decode --compact --key-text 0BADC0DE --answer-to " +
            std::string(kRequestSalt) + " < " + env);
  ASSERT_EQ(bound.status, 0) << bound.err;
  // The search text has no blank after the comma, so it depends on --compact.
  EXPECT_NE(bound.out.find("\"customers\",\"orders\""), std::string::npos) << bound.out;

  struct Case {
    const char* name;
    std::string args;
    std::string err;
  };
  // The second salt differs from the right one in its last byte only, ff for 0f, and that is
  // enough to fail authentication. The third has 4 characters where 32 are needed and is refused
  // for its length.
  const Case cases[] = {
      {"no salt", "",
       "kdx-wire: Invalid envelope: an answer envelope where a request was expected; give the "
       "request's salt with --answer-to HEX32\n"},
      {"another salt", "--answer-to 000102030405060708090a0b0c0d0eff",
       "kdx-wire: Invalid envelope: authentication failed (wrong key text, altered bytes, or "
       "the answer to another request)\n"},
      {"short salt", "--answer-to 0001",
       "kdx-wire: --answer-to needs exactly 32 hexadecimal characters (16 bytes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = Shell("kdx-wire decode --key-text 0BADC0DE " + c.args + " < " + env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    // Nothing of the answer may be printed when it could not be authenticated.
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(KdxWireV2, RefusesOptionsOfTheOtherVersion) {
  const std::string msg = "'" + golden_ + "check_connection_request.msg'";
  struct Case {
    const char* args;
    int status;
    const char* err;  // start of standard error
  };
  // The second case names no cipher, and the default one takes --iv, so --salt is refused. An
  // unknown cipher is caught earlier, by the option parser, hence status 2 in place of 1.
  const Case cases[] = {
      {"--cipher aes256gcm --iv 0001020304050607", 1,
       "kdx-wire: --iv is for --cipher blowfish; aes256gcm takes --salt"},
      {"--salt 000102030405060708090a0b0c0d0e0f", 1,
       "kdx-wire: --salt, --time and --answer-to need --cipher aes256gcm"},
      {"--cipher aes128", 2, "--cipher: aes128 not in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ProgramRun run = Shell("kdx-wire decode --plain < " + msg +
                                 " | kdx-wire encode --key-text 0BADC0DE " + c.args);
    // The status is that of the encoding program, the last in the pipe.
    EXPECT_EQ(run.status, c.status);
    // Only the start is compared, since the parser's message goes on after the part given here.
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }
}

}  // namespace
