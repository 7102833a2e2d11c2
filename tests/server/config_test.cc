// The TOML config file: what it refuses (with file, line and key) and how it resolves
// relative paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kdx/exception.h"
#include "server/config.h"

namespace kdx::server {
namespace {

namespace fs = std::filesystem;

// Drives LoadConfigFile and CheckKeys with real files: the fixture's tests write TOML into a
// scratch etc folder and compare the resulting error text or the loaded ServerConfig. Error()
// writes the text, loads it into a throwaway config and reduces the outcome to one string, so a
// refusal and a successful load are checked the same way. Tests that need the loaded values call
// Error() first and then load path_ again into a config of their own, relying on the file it left
// behind. Messages are compared whole, so a changed wording, range or line number fails here.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and neighbouring tests out of each other's
    // folder.
    dir_ = fs::temp_directory_path() /
           ("kdx-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The config sits one level below dir_, so a path such as ../tls still lands inside the folder
    // that TearDown removes.
    fs::create_directories(dir_ / "etc");
    path_ = (dir_ / "etc" / "kdx.toml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // `file` is taken relative to etc. The stream truncates an existing file and, being a temporary,
  // is closed at the end of the statement, so the text is on disk before a load follows.
  void Write(const std::string& file, const std::string& text) {
    std::ofstream(dir_ / "etc" / file) << text;
  }
  // The error text of loading `toml` as etc/kdx.toml ("<none>" when it loads).
  std::string Error(const std::string& toml) {
    Write("kdx.toml", toml);
    // A new config for each call keeps values set by one table row from reaching the next.
    ServerConfig c;
    try {
      LoadConfigFile(path_, c);
    } catch (const Exception& e) {
      // Only Exception becomes text; a throw of another type leaves the function and fails the
      // test.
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
      {"[limits]\nmax_sql_bytes = 0\n",
       "2: limits.max_sql_bytes: must be from 1 to 9223372036854775807, not 0"},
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
      {"[data]\nmain = { max_calls = 3 }\n", "2: data.main: names no uri"},
      {"[data]\nmain = { uri = 5 }\n", "2: data.main: must be a URI string"},
      {"[data]\nmain = { uri = \"sqlite:a.db\", max_calls = 0 }\n",
       "2: data.main.max_calls: must be from 1 to 2147483647, not 0"},
      {"[data]\nmain = { uri = \"sqlite:a.db\", max_call = 3 }\n",
       "2: data.main.max_call: unknown key"},
      {"[limits]\nlock_timeout_ms = 0\n",
       "2: limits.lock_timeout_ms: must be from 1 to 9223372036854775807, not 0"},
      {"[limits]\npool_wait_timeout_ms = 0\n",
       "2: limits.pool_wait_timeout_ms: must be from 1 to 9223372036854775807, not 0"},
      {"[limits]\nmax_waiting_calls = -1\n",
       "2: limits.max_waiting_calls: must be from 0 to 2147483647, not -1"},
      {"[jobs]\nallowed_source_hosts = [\"db\", 3]\n",
       "2: jobs.allowed_source_hosts: must be an array of host names"},
      {"log_level = \"verbose\"\n",
       "1: log_level: Unknown log level \"verbose\"; the levels are trace, debug, info, warn, "
       "error, critical, off"},
      {"workers = = 3\n", "1: Error while parsing value: could not determine value type"},
      {"allow_privileged_data_roles = \"yes\"\n",
       "1: allow_privileged_data_roles: must be true or false"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed TOML tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(Error(c.toml), path_ + ":" + c.error) << c.toml;
}

TEST_F(ConfigFile, ResolvesRelativePathsAgainstItsFolder) {
  // The blanks and the newline around the key must be gone from key_text below.
  Write("key.txt", "  00112233445566778899aabbccddeeff\n");
  EXPECT_EQ(Error("key_file = \"key.txt\"\n"
                  "data_dir = \"var\"\n"
                  "tls_cert_file = \"../tls/c.pem\"\n"
                  "tls_key_file = \"/abs/k.pem\"\n"
                  "[data]\n"
                  "a = \"sqlite:db/a.db\"\n"
                  "b = \"sqlite:/abs/b.db\"\n"
                  "c = \"postgresql://db/x\"\n"
                  "d = { uri = \"sqlite:db/d.db\", max_calls = 3 }\n"
                  "[jobs]\n"
                  "import_dir = \"in\"\n"
                  "staging_dir = \"stage\"\n"),
            "<none>");
  ServerConfig c;
  LoadConfigFile(path_, c);
  const std::string etc = (dir_ / "etc").string();
  EXPECT_EQ(c.key_text, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(c.data_dir, etc + "/var");
  // The ".." is folded away in the result. The tls folder is never created, so loading must
  // neither need the certificate nor resolve the path through the file system.
  EXPECT_EQ(c.tls_cert_file, (dir_ / "tls" / "c.pem").string());
  EXPECT_EQ(c.tls_key_file, "/abs/k.pem");
  // Fatal, because the entries are indexed next. The indices expect the order a, b, c, d, which is
  // both the written and the alphabetical one.
  ASSERT_EQ(c.data.size(), 4u);
  EXPECT_EQ(c.data[0].uri, "sqlite:" + etc + "/db/a.db");
  // A plain URI string leaves max_calls at 0, a value the file itself cannot give: the table of
  // refusals above rejects max_calls = 0.
  EXPECT_EQ(c.data[0].max_calls, 0);
  EXPECT_EQ(c.data[3].uri, "sqlite:" + etc + "/db/d.db");
  EXPECT_EQ(c.data[3].max_calls, 3);
  // Only a relative path after "sqlite:" is rewritten; an absolute one and a URI of another scheme
  // come through unchanged.
  EXPECT_EQ(c.data[1].uri, "sqlite:/abs/b.db");
  EXPECT_EQ(c.data[2].uri, "postgresql://db/x");
  EXPECT_EQ(c.import_dir, etc + "/in");
  EXPECT_EQ(c.staging_dir, etc + "/stage");
}

TEST_F(ConfigFile, KeyFileErrorsGiveTheReasonAndNeverTheKey) {
  // An unreadable service key_file is reported without the "PATH:LINE:" prefix, unlike the
  // key_file of a [[keys]] entry below.
  EXPECT_EQ(Error("key_file = \"missing.txt\"\n"),
            "Cannot read the key file " + (dir_ / "etc" / "missing.txt").string() +
                ": No such file or directory");
  // On Linux a folder can be opened for reading and fails only at the read, so this reaches a
  // later step than the missing file does.
  EXPECT_EQ(Error("key_file = \"" + (dir_ / "etc").string() + "\"\n"),
            "Cannot read the key file " + (dir_ / "etc").string() + ": Is a directory");
  // The key written where a path belongs is refused without being quoted.
  EXPECT_EQ(Error("key_file = 0x0011223344556677\n"),
            path_ + ":1: key_file: must be a string");
  EXPECT_EQ(Error("key_text = \"00112233445566778899aabbccddeeff\"\n"),
            path_ + ":1: key_text: unknown key");
}

// [[keys]] and read_only_data: the shape the service takes, and every way it refuses one,
// with the entry's line; the key texts never appear in an error.
TEST_F(ConfigFile, KeysAndTheirGrants) {
  Write("a.key", "0123456789abcdef\n");
  Write("b.key", "fedcba9876543210");
  // The same key as a.key in upper case, for the duplicate check, which must ignore the case of
  // hex digits.
  Write("a-upper.key", "0123456789ABCDEF");
  // 14 characters, an even number within 8 to 112, so only the check for hex digits can refuse it.
  Write("bad.key", "not hex at all");
  const std::string data = "[data]\nmain = \"sqlite:m.db\"\nreports = \"sqlite:r.db\"\n";
  const std::string a = "[[keys]]\nnumber = 1\nkey_file = \"a.key\"\ndata = [\"main\"]\n";
  ASSERT_EQ(Error("read_only_data = [\"reports\"]\n" + data + a +
                  "name = \"reporting\"\nmay = [\"transactions\", \"pump\"]\nmax_calls = 4\n"
                  "[[keys]]\nnumber = 2\nkey_file = \"b.key\"\ndata = [\"*\"]\n"
                  "[[keys]]\nnumber = 0\ndata = [\"main\"]\n"),
            "<none>");
  ServerConfig c;
  LoadConfigFile(path_, c);
  EXPECT_EQ(c.read_only_data, std::vector<std::string>{"reports"});
  ASSERT_EQ(c.keys.size(), 3u);
  EXPECT_EQ(c.keys[0].number, 1);
  EXPECT_EQ(c.keys[0].name, "reporting");
  EXPECT_EQ(c.keys[0].key_text, "0123456789abcdef");
  EXPECT_EQ(c.keys[0].data, std::vector<std::string>{"main"});
  EXPECT_FALSE(c.keys[0].all_data);
  EXPECT_TRUE(c.keys[0].may_transactions && c.keys[0].may_pump);
  EXPECT_FALSE(c.keys[0].may_jobs || c.keys[0].may_blobs);
  EXPECT_EQ(c.keys[0].max_calls, 4);
  // An entry without a name is called "key" plus its number; number 0 becomes "default".
  EXPECT_EQ(c.keys[1].name, "key2");
  EXPECT_TRUE(c.keys[1].all_data);
  // Without `may`, a numbered key is granted none of the four, the opposite of number 0 below.
  EXPECT_FALSE(c.keys[1].may_jobs || c.keys[1].may_blobs || c.keys[1].may_transactions ||
               c.keys[1].may_pump);
  // Number 0's entry: grants only; every may word unless it says otherwise.
  EXPECT_EQ(c.keys[2].name, "default");
  EXPECT_TRUE(c.keys[2].key_text.empty());
  EXPECT_TRUE(c.keys[2].may_jobs && c.keys[2].may_blobs && c.keys[2].may_transactions &&
              c.keys[2].may_pump);

  struct Case {
    std::string toml;
    std::string error;  // after "PATH:"
  };
  const std::vector<Case> cases = {
      {a + "number2 = 3\n", "5: keys.number2: unknown key"},
      {"[[keys]]\nkey_file = \"a.key\"\ndata = [\"main\"]\n",
       "1: keys.number: is missing (1 to 65535; 0 for the default key)"},
      {"[[keys]]\nnumber = 65536\nkey_file = \"a.key\"\ndata = [\"main\"]\n",
       "2: keys.number: must be from 0 to 65535, not 65536"},
      {"[[keys]]\nnumber = -1\nkey_file = \"a.key\"\ndata = [\"main\"]\n",
       "2: keys.number: must be from 0 to 65535, not -1"},
      {a + "[[keys]]\nnumber = 1\nkey_file = \"b.key\"\ndata = [\"main\"]\n",
       "6: keys.number: number 1 is given twice"},
      {a + "[[keys]]\nnumber = 2\nkey_file = \"a-upper.key\"\ndata = [\"main\"]\n",
       "7: keys.key_file: the same key text as another key's"},
      {"[[keys]]\nnumber = 1\nkey_file = \"bad.key\"\ndata = [\"main\"]\n",
       "3: keys.key_file: the file must hold 8 to 112 hexadecimal characters, an even number of "
       "them"},
      {"[[keys]]\nnumber = 1\nkey_file = \"missing.key\"\ndata = [\"main\"]\n",
       "3: keys.key_file: Cannot read the key file " + (dir_ / "etc" / "missing.key").string() +
           ": No such file or directory"},
      {"[[keys]]\nnumber = 1\ndata = [\"main\"]\n",
       "1: keys.key_file: is missing (the file holding the key's text)"},
      {"[[keys]]\nnumber = 0\nkey_file = \"a.key\"\n",
       "3: keys.key_file: key 0 is the service's key_file; its entry sets grants only"},
      {"[[keys]]\nnumber = 1\nkey_file = \"a.key\"\n",
       "1: keys.data: is missing (the data names the key reaches; [\"*\"]: every one)"},
      {"[[keys]]\nnumber = 1\nkey_file = \"a.key\"\ndata = [\"*\", \"main\"]\n",
       "4: keys.data: \"*\" names every data name and stands alone"},
      {"[[keys]]\nnumber = 1\nkey_file = \"a.key\"\ndata = \"main\"\n",
       "4: keys.data: must be an array of data names ([\"*\"]: every one)"},
      {a + "may = [\"jobs\", \"drop\"]\n",
       "5: keys.may: unknown word \"drop\" (jobs, blobs, transactions, pump)"},
      {a + "max_calls = -1\n", "5: keys.max_calls: must be from 0 to 2147483647, not -1"},
      {a + "name = \"two words\"\n", "5: keys.name: is 1 to 64 letters, digits, '.', '_' or '-'"},
      {"keys = 3\n", "1: keys: must be an array of tables ([[keys]])"},
      {"read_only_data = \"reports\"\n", "1: read_only_data: must be an array of data names"},
  };
  for (const Case& k : cases) {
    const std::string error = Error(k.toml);
    EXPECT_EQ(error, path_ + ":" + k.error) << k.toml;
    // a.key and a-upper.key both begin with these ten digits, so one search covers both spellings.
    EXPECT_EQ(error.find("0123456789"), std::string::npos);
  }

  // What only the final data names and default key can show (checked at start and reload).
  auto check = [&](const std::string& toml) {
    Write("kdx.toml", toml);
    ServerConfig loaded;
    // Outside the try on purpose: a refusal by the load itself fails the test, and the returned
    // text can come only from CheckKeys.
    LoadConfigFile(path_, loaded);
    try {
      // The default key is b.key's text in upper case, which the last check below depends on.
      CheckKeys(loaded, wire::EnvelopeKeys("FEDCBA9876543210"));
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    return std::string("<none>");
  };
  EXPECT_EQ(check(data + a), "<none>");
  EXPECT_EQ(check(data + "[[keys]]\nnumber = 1\nkey_file = \"a.key\"\ndata = [\"nosuch\"]\n"),
            path_ + ":4: keys.data: no data name \"nosuch\"");
  EXPECT_EQ(check("read_only_data = [\"nosuch\"]\n" + data),
            path_ + ":1: read_only_data: no data name \"nosuch\"");
  EXPECT_EQ(check(data + "[[keys]]\nnumber = 2\nkey_file = \"b.key\"\ndata = [\"*\"]\n"),
            path_ + ":4: keys.key_file: the same key text as the default key's");
}

TEST(LogLevel, RefusesAnUnknownLevelWithTheList) {
  EXPECT_NO_THROW(CheckLogLevel("warn"));
  try {
    CheckLogLevel("verbose");
    // FAIL() records the failure and returns from the test, so the handler below sees only what
    // CheckLogLevel threw.
    FAIL();
  } catch (const Exception& e) {
    // Called directly, the check gives the bare text; loading a file puts the path, line and key
    // in front of the same words.
    EXPECT_STREQ(e.what(),
                 "Unknown log level \"verbose\"; the levels are trace, debug, info, warn, "
                 "error, critical, off");
  }
}

}  // namespace
}  // namespace kdx::server
