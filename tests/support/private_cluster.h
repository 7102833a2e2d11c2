// A PostgreSQL cluster of a test's own (scripts/pg.sh, found through KDX_TEST_DATA), for
// the tests that stop, freeze, crash or restart their database server.
#ifndef KDX_TESTS_SUPPORT_PRIVATE_CLUSTER_H_
#define KDX_TESTS_SUPPORT_PRIVATE_CLUSTER_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kdx::testing {

// A PostgreSQL cluster of the test's own (scripts/pg.sh), which it may stop and start
// without touching the one the other tests share.
class PrivateCluster {
 public:
  // False (with the reason in `error`) when no cluster can be started here.
  bool Start(std::string& error) {
    const char* data = std::getenv("KDX_TEST_DATA");
    if (!data) {
      error = "KDX_TEST_DATA is not set";
      return false;
    }
    const std::string script =
        (std::filesystem::path(data) / ".." / ".." / "scripts" / "pg.sh").lexically_normal();
    if (!std::filesystem::exists("/usr/lib/postgresql") || !std::filesystem::exists(script)) {
      error = "no PostgreSQL server binaries or no scripts/pg.sh";
      return false;
    }
    std::string out;
    if (Shell("source '" + script + "' start >/dev/null && echo \"$KDX_TEST_PG_URI\" && "
              "echo \"$KDX_TEST_PG_DIR\"",
              &out) != 0) {
      error = "scripts/pg.sh start failed";
      return false;
    }
    const size_t nl = out.find('\n');
    uri_ = out.substr(0, nl);
    dir_ = out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1);
    script_ = script;
    return !uri_.empty() && !dir_.empty();
  }
  ~PrivateCluster() {
    if (dir_.empty()) return;
    Signal(SIGCONT);  // a test that failed while the server was frozen
    Shell("bash '" + script_ + "' stop '" + dir_ + "'");
  }
  // Stops the server (fast: its connections are cut) and starts it again with the options
  // of its last start; both wait until the server is down or answers.
  void Stop() { ASSERT_EQ(PgCtl("-m fast -w stop"), 0); }
  // An immediate stop: every process killed, no checkpoint, crash recovery at the next
  // start.
  void Crash() { ASSERT_EQ(PgCtl("-m immediate -w stop"), 0); }
  // SIGSTOP to every process of the server (the postmaster first, so that it starts no
  // other), SIGCONT to them (the postmaster last).
  void Signal(int sig) const {
    std::vector<pid_t> pids = Processes();
    if (sig == SIGCONT) std::reverse(pids.begin(), pids.end());
    for (pid_t p : pids) ::kill(p, sig);
  }
  void Restart() {
    ASSERT_EQ(PgCtl("-l '" + dir_ + "/server.log' -w -t 60 -o \"$(cut -d' ' -f2- '" + dir_ +
                    "/data/postmaster.opts')\" start"),
              0);
  }
  const std::string& uri() const { return uri_; }

 private:
  // The postmaster and its children (the backends and helpers).
  std::vector<pid_t> Processes() const {
    std::vector<pid_t> pids;
    std::ifstream pidfile(dir_ + "/data/postmaster.pid");
    pid_t postmaster = 0;
    if (!(pidfile >> postmaster) || postmaster <= 0) return pids;
    pids.push_back(postmaster);
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (dirent* e = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // "pid (comm) state ppid ...": comm may hold blanks, so read after the last ')'.
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      std::string state;
      pid_t ppid = 0;
      if (rest >> state >> ppid && ppid == postmaster) pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
  }
  int PgCtl(const std::string& args) {
    return Shell(
        "bin=/usr/lib/postgresql/$(ls /usr/lib/postgresql | sort -V | tail -n 1)/bin; "
        "run() { if [ \"$(id -u)\" -eq 0 ]; then runuser -u postgres -- \"$@\"; else \"$@\"; fi; }; "
        "run \"$bin/pg_ctl\" -D '" + dir_ + "/data' " + args + " >/dev/null");
  }
  // Runs a bash script; its standard output into `out` when given. Answers the exit code.
  static int Shell(const std::string& script, std::string* out = nullptr) {
    std::string quoted = "'";
    for (char ch : script) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    quoted += "'";
    FILE* p = ::popen(("bash -c " + quoted).c_str(), "r");
    if (!p) return -1;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
      if (out) out->append(buf, n);
    return ::pclose(p);
  }

  std::string uri_, dir_, script_;
};

}  // namespace kdx::testing

#endif  // KDX_TESTS_SUPPORT_PRIVATE_CLUSTER_H_
