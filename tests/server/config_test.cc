// The TOML config file: what it refuses (with file, line and key) and how it resolves
// relative paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kdx/exception.h"
#include "server/config.h"

namespace kdx::server {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kdx-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "etc");
    path_ = (dir_ / "etc" / "kdx.toml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& file, const std::string& text) {
    std::ofstream(dir_ / "etc" / file) << text;
  }
  // The error text of loading `toml` as etc/kdx.toml ("<none>" when it loads).
  std::string Error(const std::string& toml) {
    Write("kdx.toml", toml);
    ServerConfig c;
    try {
      LoadConfigFile(path_, c);
    } catch (const Exception& e) {
      return e.what();
    }
    return "<none>";
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(ConfigFile, RefusesUnknownKeysAndBadValuesWithFileLineAndKey) {
  struct Case {
    const char* toml;
    const char* error;  // after "PATH:"
  };
  const Case cases[] = {
      {"listen_adress = \"0.0.0.0:80\"\n", "1: listen_adress: unknown key"},
      {"[limits]\nworkers = 2\nworkerz = 4\n", "3: limits.workerz: unknown key"},
      {"[jobs]\nimport = \"in\"\n", "2: jobs.import: unknown key"},
      {"[limits]\nworkers = 0\n", "2: limits.workers: must be from 1 to 2147483647, not 0"},
      {"[limits]\nmax_upload_bytes = -5\n",
       "2: limits.max_upload_bytes: must be from 1 to 9223372036854775807, not -5"},
      {"[limits]\nstatement_timeout_ms = -1\n",
       "2: limits.statement_timeout_ms: must be from 0 to 9223372036854775807, not -1"},
      {"[limits]\nbody_memory_threshold_bytes = -1\n",
       "2: limits.body_memory_threshold_bytes: must be from 0 to 9223372036854775807, not -1"},
      {"[limits]\nmax_staged_body_bytes = 0\n",
       "2: limits.max_staged_body_bytes: must be from 1 to 9223372036854775807, not 0"},
      {"[limits]\nmax_staged_body_bytes_per_address = 0\n",
       "2: limits.max_staged_body_bytes_per_address: must be from 1 to 9223372036854775807, "
       "not 0"},
      {"[limits]\nmax_connections = 8\n",
       "2: limits.max_connections: must be from 16 to 2147483647, not 8"},
      {"[limits]\nworkers = 3000000000\n",
       "2: limits.workers: must be from 1 to 2147483647, not 3000000000"},
      {"[limits]\nworkers = \"8\"\n", "2: limits.workers: must be an integer"},
      {"[limits]\nread_timeout_s = 1.5\n", "2: limits.read_timeout_s: must be an integer"},
      {"[limits]\ntransaction_lock_timeout_ms = 0\n",
       "2: limits.transaction_lock_timeout_ms: must be from 1 to 2147483647, not 0"},
      {"limits = 3\n", "1: limits: must be a table ([limits])"},
      {"\n\nlisten = \"localhost\"\n",
       "3: listen: must be HOST:PORT with a port from 0 to 65535"},
      {"data_dir = 7\n", "1: data_dir: must be a string"},
      {"[data]\nmain = 1\n", "2: data.main: must be a URI string"},
      {"[jobs]\nallowed_source_hosts = [\"db\", 3]\n",
       "2: jobs.allowed_source_hosts: must be an array of host names"},
      {"log_level = \"verbose\"\n",
       "1: log_level: Unknown log level \"verbose\"; the levels are trace, debug, info, warn, "
       "error, critical, off"},
      {"workers = = 3\n", "1: Error while parsing value: could not determine value type"},
      {"allow_privileged_data_roles = \"yes\"\n",
       "1: allow_privileged_data_roles: must be true or false"},
  };
  for (const Case& c : cases) EXPECT_EQ(Error(c.toml), path_ + ":" + c.error) << c.toml;
}

TEST_F(ConfigFile, ResolvesRelativePathsAgainstItsFolder) {
  Write("key.txt", "  00112233445566778899aabbccddeeff\n");
  EXPECT_EQ(Error("key_file = \"key.txt\"\n"
                  "data_dir = \"var\"\n"
                  "tls_cert_file = \"../tls/c.pem\"\n"
                  "tls_key_file = \"/abs/k.pem\"\n"
                  "[data]\n"
                  "a = \"sqlite:db/a.db\"\n"
                  "b = \"sqlite:/abs/b.db\"\n"
                  "c = \"postgresql://db/x\"\n"
                  "[jobs]\n"
                  "import_dir = \"in\"\n"
                  "staging_dir = \"stage\"\n"),
            "<none>");
  ServerConfig c;
  LoadConfigFile(path_, c);
  const std::string etc = (dir_ / "etc").string();
  EXPECT_EQ(c.key_text, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(c.data_dir, etc + "/var");
  EXPECT_EQ(c.tls_cert_file, (dir_ / "tls" / "c.pem").string());
  EXPECT_EQ(c.tls_key_file, "/abs/k.pem");
  ASSERT_EQ(c.data.size(), 3u);
  EXPECT_EQ(c.data[0].uri, "sqlite:" + etc + "/db/a.db");
  EXPECT_EQ(c.data[1].uri, "sqlite:/abs/b.db");
  EXPECT_EQ(c.data[2].uri, "postgresql://db/x");
  EXPECT_EQ(c.import_dir, etc + "/in");
  EXPECT_EQ(c.staging_dir, etc + "/stage");
}

TEST_F(ConfigFile, KeyFileErrorsGiveTheReasonAndNeverTheKey) {
  EXPECT_EQ(Error("key_file = \"missing.txt\"\n"),
            "Cannot read the key file " + (dir_ / "etc" / "missing.txt").string() +
                ": No such file or directory");
  EXPECT_EQ(Error("key_file = \"" + (dir_ / "etc").string() + "\"\n"),
            "Cannot read the key file " + (dir_ / "etc").string() + ": Is a directory");
  // The key written where a path belongs is refused without being quoted.
  EXPECT_EQ(Error("key_file = 0x0011223344556677\n"),
            path_ + ":1: key_file: must be a string");
  EXPECT_EQ(Error("key_text = \"00112233445566778899aabbccddeeff\"\n"),
            path_ + ":1: key_text: unknown key");
}

TEST(LogLevel, RefusesAnUnknownLevelWithTheList) {
  EXPECT_NO_THROW(CheckLogLevel("warn"));
  try {
    CheckLogLevel("verbose");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(),
                 "Unknown log level \"verbose\"; the levels are trace, debug, info, warn, "
                 "error, critical, off");
  }
}

}  // namespace
}  // namespace kdx::server
