// The reference service in process for the dataset tests: data name "main" on a SQLite file
// in a folder of the test's own, frames as small as a test wants, and sessions that take
// streamed answers or not.
#ifndef KDX_TESTS_DATASETS_SERVICE_FIXTURE_H_
#define KDX_TESTS_DATASETS_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "kdx/KDXServiceIF.h"
#include "kdx/settings.h"
#include "server/server.h"

namespace kdx::datasettest {

class ServiceTest : public ::testing::Test {
 protected:
  // Starts the service on 127.0.0.1 at a port of the system's choosing, in a fresh folder
  // named after `name` (its real path, as /proc/self/fd shows files in it).
  void StartService(const std::string& name, int workers, int64_t frame_bytes) {
    dir_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    dir_ = std::filesystem::canonical(dir_);
    server::ServerConfig c;
    c.port = 0;
    c.data_dir = dir_.string();
    c.workers = workers;
    c.job_workers = 1;
    c.frame_bytes = frame_bytes;
    c.data = {{"main", "sqlite:" + (dir_ / "main.db").string()}};
    server_ = std::make_unique<server::Server>(c);
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A connected session with streamed answers on or off.
  std::unique_ptr<Session> Open(bool streamed) {
    const TransportSettings saved = InitialSettings();
    TransportSettings s = saved;
    s.stream_answers = streamed;
    s.timeout_ms = 60000;  // a service that stops answering fails the test, not hangs it
    SetInitialSettings(s);
    // The module is made from the settings at Connect.
    auto session = std::make_unique<Session>();
    EXPECT_TRUE(session->Connect(server_->url()));
    SetInitialSettings(saved);
    return session;
  }

  std::filesystem::path dir_;
  std::unique_ptr<server::Server> server_;
};

}  // namespace kdx::datasettest

#endif  // KDX_TESTS_DATASETS_SERVICE_FIXTURE_H_
