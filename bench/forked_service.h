// The reference service run by a benchmark in a child process of its own, so that its
// memory and CPU are told apart from the client's. The child tunes its allocator as
// kdx-dataservice does, serves `config` on 127.0.0.1 at a port the system picks, and stops
// when the parent's end of the hold pipe closes (at the latest when the parent exits).
// Called before the parent starts any thread.
#ifndef KDX_BENCH_FORKED_SERVICE_H_
#define KDX_BENCH_FORKED_SERVICE_H_

#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "server/allocator.h"
#include "server/server.h"

namespace kdx::bench {

struct ForkedService {
  pid_t pid = -1;
  int hold = -1;    // the parent's end of the pipe whose closing stops the child
  std::string url;  // http://127.0.0.1:PORT/BIN

  // Stops the child and waits for it; harmless when none runs.
  void Stop() {
    if (pid <= 0) return;
    close(hold);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

inline ForkedService ForkService(server::ServerConfig config) {
  int port_pipe[2], hold[2];
  if (pipe(port_pipe) != 0 || pipe(hold) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(port_pipe[0]);
    close(hold[1]);
    int code = 0;
    server::TuneAllocator();
    spdlog::set_level(spdlog::level::from_str(config.log_level));  // as kdx-dataservice does
    try {
      config.port = 0;
      server::Server server(config);
      int port = server.Start();
      if (write(port_pipe[1], &port, sizeof port) != sizeof port) throw std::runtime_error("pipe");
      char b;
      while (read(hold[0], &b, 1) > 0) {
      }
      server.Stop();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "service: %s\n", e.what());
      code = 1;
    }
    _exit(code);
  }
  close(port_pipe[1]);
  close(hold[0]);
  ForkedService s;
  s.pid = pid;
  s.hold = hold[1];
  int port = 0;
  if (read(port_pipe[0], &port, sizeof port) != sizeof port)
    throw std::runtime_error("the service did not start");
  close(port_pipe[0]);
  s.url = "http://127.0.0.1:" + std::to_string(port) + "/BIN";
  return s;
}

}  // namespace kdx::bench

#endif  // KDX_BENCH_FORKED_SERVICE_H_
