// The service over https, reached through the library: certificates made at test time
// with the openssl command (a CA, a server certificate for 127.0.0.1 and localhost, a
// self-signed one and one for another host name), the client trusting the CA through
// TransportSettings::tls_ca_file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kdx/KDXServiceIF.h"
#include "kdx/settings.h"
#include "server/server.h"
#include "support/error_of.h"

namespace kdx {
namespace {

using kdx::testing::ErrorOf;

namespace fs = std::filesystem;

// The server's config and the client's settings both take this key, so a Connect refused in these
// tests is not down to keys that differ.
constexpr const char* kKeyText = "00112233445566778899aabbccddeeff";

// Runs a shell command quietly; true when it exits 0.
bool Shell(const std::string& command) {
  // The redirections are appended to the text, so they cover a single command; in a list joined
  // with && or ; they would bind to the last one only.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The certificates are made once for the suite, while the server and the client settings belong to
// each test. StartWith must come before Url, which reads the port of the running server.
class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("kdx-tls-test-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    const std::string d = dir_->string() + "/";
    // With -nodes the private keys are written unencrypted, so neither openssl nor the server
    // needs a passphrase.
    const std::string new_key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    // Makes a key and a signing request, then has the CA sign it, so ca.pem and ca.key must exist
    // before the first call.
    auto signed_by_ca = [&](const std::string& name, const std::string& san) {
      // The stream is a temporary: it is flushed and closed at the end of this statement, before
      // openssl reads the file.
      std::ofstream(d + name + ".ext")
          << "basicConstraints=CA:FALSE\nsubjectAltName=" << san << "\n";
      return Shell(new_key + "-keyout " + d + name + ".key -out " + d + name + ".csr -subj /CN=" +
                 name) &&
             Shell("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
                 "ca.key -CAcreateserial -days 2 -out " + d + name + ".pem -extfile " + d + name +
                 ".ext");
    };
    // The && chain fixes the order, CA first, and stops at the first failure. The result is kept
    // for SetUp, which fails each test with a readable reason.
    ok_ = Shell(new_key + "-x509 -days 2 -keyout " + d + "ca.key -out " + d +
              "ca.pem -subj /CN=kdx-test-ca") &&
          signed_by_ca("server", "IP:127.0.0.1,DNS:localhost") &&
          signed_by_ca("other", "DNS:other.example") &&
          Shell(new_key + "-x509 -days 2 -keyout " + d + "self.key -out " + d +
              "self.pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(ok_) << "the openssl command could not make the test certificates "
                        "(scripts/setup.sh installs it)";
    // Trust replaces settings that outlive the fixture; TearDown puts this copy back.
    saved_ = InitialSettings();
  }
  void TearDown() override {
    // Null in a test that builds its own servers instead of calling StartWith.
    if (server_) server_->Stop();
    server_.reset();
    SetInitialSettings(saved_);
  }

  static std::string File(const std::string& name) { return (*dir_ / name).string(); }

  server::ServerConfig Config(const std::string& cert) {
    server::ServerConfig c;
    // Port 0 lets the system pick a free port; Url asks the server which one it got.
    c.port = 0;
    c.key_text = kKeyText;
    c.workers = 2;
    c.job_workers = 1;
    c.data_dir = dir_->string();
    c.data = {{"main", "sqlite:" + File("main.db")}};
    // An empty name leaves both TLS paths unset, for a test that fills in its own.
    if (!cert.empty()) {
      c.tls_cert_file = File(cert + ".pem");
      c.tls_key_file = File(cert + ".key");
    }
    return c;
  }
  void StartWith(const std::string& cert) {
    server_ = std::make_unique<server::Server>(Config(cert));
    server_->Start();
  }
  void Trust(bool verify) {
    // Starts from the current settings, so a second call in one test changes only verify_tls.
    TransportSettings s = InitialSettings();
    s.key_text = kKeyText;
    s.verify_tls = verify;
    s.tls_ca_file = File("ca.pem");
    s.timeout_ms = 10000;
    SetInitialSettings(s);
  }
  std::string Url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(server_->port()) + "/BIN";
  }

  static inline fs::path* dir_ = nullptr;
  static inline bool ok_ = false;
  TransportSettings saved_;
  std::unique_ptr<server::Server> server_;
};

TEST_F(Https, TheLibraryCallsTheServiceOverHttpsWhenItTrustsTheCa) {
  StartWith("server");
  EXPECT_EQ(server_->url(), Url("127.0.0.1"));
  Trust(true);
  // The server certificate names both hosts, one as an IP entry and one as a DNS entry, so each
  // kind of match is tried.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Session session;
    ASSERT_TRUE(session.Connect(Url(host)));
    StringList names;
    session.GetDBNames(names);
    EXPECT_EQ(names, StringList({"main"}));
  }
}

TEST_F(Https, CertificatesTheClientCannotTrustAreRefused) {
  struct Case {
    const char* cert;
    const char* why;
  };
  // Each certificate has one fault: "self" names the right host but is not signed by the CA,
  // "other" is signed by the CA but names only other.example.
  for (const Case& c : {Case{"self", "self-signed"}, Case{"other", "for another host name"}}) {
    SCOPED_TRACE(c.why);
    StartWith(c.cert);
    Trust(true);
    {
      Session session;
      // The first Connect reports the probe's failure; the next one the transport's text.
      EXPECT_THROW(session.Connect(server_->url()), Exception);
      const std::string error = ErrorOf([&] { session.Connect(server_->url()); });
      EXPECT_NE(error.find("SSL"), std::string::npos) << error;
    }
    // Without verification the same service answers: the certificate was the reason.
    Trust(false);
    Session unchecked;
    EXPECT_TRUE(unchecked.Connect(server_->url()));
    // The next pass starts a server on the same data folder and main.db, so this one ends first.
    server_->Stop();
    server_.reset();
  }
}

TEST_F(Https, TlsSettingsThatCannotServeAreRefusedWithoutTheKeyInTheText) {
  struct Case {
    const char* name;
    std::string cert, key, error;
    bool at_start;  // refused by Start rather than by the constructor
  };
  const std::vector<Case> cases = {
      {"a certificate without its key", File("server.pem"), "",
       "https needs both a certificate and its private key (tls_cert_file and tls_key_file, or "
       "--tls-cert and --tls-key)", false},
      {"a key file that is missing", File("server.pem"), File("missing.key"),
       "Cannot read the TLS key file " + File("missing.key") + ": No such file or directory",
       false},
      {"a key in place of the certificate", File("server.key"), File("server.key"),
       "The TLS certificate file " + File("server.key") + " holds no PEM certificate", false},
      {"the key of another certificate", File("server.pem"), File("other.key"),
       "Cannot start the HTTPS server on 127.0.0.1:0: the certificate or its private key was "
       "refused (the debug log says why)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::ServerConfig config = Config("");
    config.tls_cert_file = c.cert;
    config.tls_key_file = c.key;
    std::string error;
    // Set between the constructor and Start, so it tells which of them threw: a missing key file
    // leaves it false, the key of another certificate gets past the constructor and leaves it
    // true.
    bool constructed = false;
    try {
      server::Server s(config);
      constructed = true;
      s.Start();
    } catch (const std::exception& e) {
      error = e.what();
    }
    // If nothing throws, error stays empty and this comparison fails.
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(constructed, c.at_start);
    // The search is case-sensitive: it finds the marker line of a PEM key, not the words "private
    // key" in the expected messages.
    EXPECT_EQ(error.find("PRIVATE KEY"), std::string::npos);
  }
}

}  // namespace
}  // namespace kdx
