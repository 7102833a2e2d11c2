// kdx::ReadKeyFile: one trailing line end dropped and nothing else, the system's reason
// in every failure, and never a byte of the file in an error text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kdx/KDXServiceIF.h"

namespace {

// Each test works in a scratch directory under the system's temporary directory, named after the
// process id, so test programs running side by side don't overwrite each other's files. Write puts
// given bytes into a file there and returns its path, which the test hands to kdx::ReadKeyFile.
// The returned text or the exception's text is then compared in full, and one test carries the key
// on into the library's initial settings.
class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kdx_key_file_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // One test takes every permission off this subdirectory, and remove_all could not empty it in
    // that state. Where it does not exist, the error lands in ec and is ignored.
    std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // Binary mode keeps \r and \n as given. The temporary stream closes at the end of the
    // statement, so the bytes are in the file before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(KeyFile, DropsOneTrailingLineEnd) {
  const struct {
    const char* bytes;
    const char* key;
  } cases[] = {
      {"00112233445566778899AABBCCDDEEFF", "00112233445566778899AABBCCDDEEFF"},
      {"00112233\n", "00112233"},
      {"00112233\r\n", "00112233"},
      {"00112233\r", "00112233"},
      {"00112233\n\n", "00112233\n"},  // only one: a second line end is the caller's text
      {"00112233 \n", "00112233 "},    // blanks are kept; SetInitialSettings judges them
      {"", ""},
      {"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(kdx::ReadKeyFile(Write("key.txt", c.bytes)), c.key);
  }
}

TEST_F(KeyFile, FailuresGiveThePathAndTheSystemsReasonButNoKeyText) {
  const std::string secret = "A11A8242A972E442";
  const std::string missing = (dir_ / "missing.txt").string();
  // The file starts with the secret, so an error text quoting its first bytes would be caught
  // below.
  const std::string large = Write("large.txt", secret + std::string(70000, 'A'));
  std::filesystem::create_directories(dir_ / "locked");
  // The file must be written before the permissions go, since nothing can be created in the
  // directory afterwards.
  const std::string locked = Write("locked/key.txt", secret);
  std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::none);
  const bool root = ::geteuid() == 0;  // root opens files whatever their permissions

  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {missing, "Cannot open key file \"" + missing + "\": No such file or directory"},
      {dir_.string(), "Cannot read key file \"" + dir_.string() + "\": Is a directory"},
      {large, "Cannot read key file \"" + large + "\": File too large"},
      {locked, "Cannot open key file \"" + locked + "\": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (root && c.path == locked) continue;
    try {
      kdx::ReadKeyFile(c.path);
      ADD_FAILURE() << "no exception";
    } catch (const kdx::FileException& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos);
    }
  }
}

TEST_F(KeyFile, TheKeyReadIsTheKeyTheSettingsTake) {
  const std::string path = Write("key.txt", "00112233445566778899AABBCCDDEEFF\r\n");
  kdx::TransportSettings settings = kdx::InitialSettings();
  // The initial settings are shared by the whole process, so they are put back at the end for
  // later tests.
  const kdx::TransportSettings saved = settings;
  settings.key_text = kdx::ReadKeyFile(path);
  EXPECT_NO_THROW(kdx::SetInitialSettings(settings));
  EXPECT_EQ(kdx::InitialSettings().key_text, "00112233445566778899AABBCCDDEEFF");
  kdx::SetInitialSettings(saved);
}

}  // namespace
