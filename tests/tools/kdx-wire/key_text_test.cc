// Where kdx-wire takes its key text from, and that no error text carries the key.
#include "key_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kdx/exception.h"

namespace {

using kdx::wiretool::KeyTextSources;
using kdx::wiretool::ResolveKeyText;

// Gives each test an empty directory of its own and removes it afterwards. The process id in the
// name keeps test processes that run at the same time out of each other's files.
class KeyTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("kdx_key_text_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    // Binary mode keeps "\r\n" as given on platforms that translate line ends. The temporary
    // stream is closed at the end of this statement, so the content is written out before the
    // caller gets the path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

std::string ErrorOf(const KeyTextSources& sources) {
  try {
    return "(no error: " + ResolveKeyText(sources) + ")";
  } catch (const kdx::Exception& e) {
    return e.what();
  }
}

TEST_F(KeyTextTest, FileThenCommandLineThenEnvironment) {
  const std::string file = WriteFile("key", "  0011223344556677\r\n");
  // The blanks and line end around the file's key are trimmed, and the file wins over the
  // environment. File and command line together are an error, which the next test covers.
  EXPECT_EQ(ResolveKeyText({file, std::nullopt, "aaaaaaaaaaaaaaaa"}), "0011223344556677");
  EXPECT_EQ(ResolveKeyText({std::nullopt, "bbbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaaa"}),
            "bbbbbbbbbbbbbbbb");
  EXPECT_EQ(ResolveKeyText({std::nullopt, std::nullopt, "aaaaaaaaaaaaaaaa"}), "aaaaaaaaaaaaaaaa");
}

TEST_F(KeyTextTest, ErrorsNameTheProblemButNeverTheKey) {
  const std::string secret = "5ec2e75ec2e75ec2";
  const std::string key_file = WriteFile("key", secret);
  const std::string big_file = WriteFile("big", std::string(4097, 'a'));
  const std::string missing = (dir_ / "missing").string();
  struct Case {
    KeyTextSources sources;
    std::string error;
  };
  // An empty environment value counts as not set. In the missing-file case the environment does
  // hold a key text, yet the open error is reported instead of falling back to it. The big file
  // has 4097 bytes, one over the limit.
  const Case cases[] = {
      {{key_file, secret, std::nullopt}, "Give only one of --key-text-file and --key-text"},
      {{std::nullopt, std::nullopt, std::nullopt},
       "No key text: give --key-text-file FILE or set KDX_KEY_TEXT (or use --plain for a bare "
       "message)"},
      {{std::nullopt, std::nullopt, ""},
       "No key text: give --key-text-file FILE or set KDX_KEY_TEXT (or use --plain for a bare "
       "message)"},
      {{missing, std::nullopt, secret},
       "Cannot open the key text file \"" + missing + "\": No such file or directory"},
      {{big_file, std::nullopt, std::nullopt},
       "The key text file \"" + big_file + "\" is larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::string error = ErrorOf(c.sources);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error.find(secret), std::string::npos);
  }
}

}  // namespace
