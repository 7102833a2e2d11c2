// kdx-dataservice: the reference data service. See docs/service.md.
#include <signal.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "server/allocator.h"
#include "server/backends/demo.h"
#include "server/server.h"

#ifndef KDX_VERSION_TEXT
// Has to be a string literal, because the version flag joins it to its neighbour at compile time.
#define KDX_VERSION_TEXT "unknown"
#endif

int main(int argc, char** argv) {
  kdx::server::TuneAllocator();
  using kdx::server::ServerConfig;
  CLI::App app{"kdx-dataservice: the KDX reference data service"};
  app.set_version_flag("--version", "kdx-dataservice " KDX_VERSION_TEXT);
  std::string config_file, listen, key_file, tls_cert, tls_key, data_dir, log_level, state;
  std::string instance_name;
  std::vector<std::string> data;
  // Zero, like an empty string or list in the other options, means "not given" and leaves the
  // value of the config file or the default in place.
  int workers = 0;
  std::vector<int64_t> envelope_versions;
  int replay_window_s = 0;
  app.add_option("--config", config_file, "TOML config file");
  app.add_option("--listen", listen, "HOST:PORT to listen on (default 127.0.0.1:8000; port 0: any)");
  app.add_option("--key-file", key_file, "file holding the key text (else $KDX_KEY_TEXT)");
  app.add_option("--tls-cert", tls_cert, "PEM certificate file: serve https (with --tls-key)");
  app.add_option("--tls-key", tls_key, "PEM private key file of the certificate");
  app.add_option("--data", data, "data name and source: NAME=sqlite:PATH or NAME=postgresql://...");
  app.add_option("--data-dir", data_dir, "folder of the demo database and of the staging files");
  app.add_option("--workers", workers, "HTTP worker threads");
  app.add_option("--state", state,
                 "state database postgresql://...: jobs and uploads shared by every instance");
  app.add_option("--envelope-versions", envelope_versions,
                 "envelope versions accepted: 1 (Blowfish), 2 (AES-256-GCM); default 1,2")
      ->delimiter(',');
  app.add_option("--replay-window", replay_window_s,
                 "seconds a version-2 request may be sealed away from this clock (default 300)")
      ->check(CLI::PositiveNumber);
  app.add_option("--instance-name", instance_name,
                 "this instance's name, which opens its transaction ids (default: the host name)");
  app.add_option("--log-level", log_level, "trace, debug, info, warn, error");
  // Returns from main by itself on a wrong option and after --help or --version.
  CLI11_PARSE(app, argc, argv);

  // The log goes to stderr, which leaves stdout to the "listening on" line.
  auto logger = spdlog::stderr_color_mt("kdx");
  spdlog::set_default_logger(logger);

  // SIGINT and SIGTERM (stop) and SIGHUP (read the keys again) are taken by a waiting
  // thread, never by the workers.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Must come before the server starts its threads: a new thread inherits the mask of the one that
  // creates it, and a thread with these signals unblocked could take them away from sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  try {
    ServerConfig config;
    // Loaded first so that the command-line options below override it.
    if (!config_file.empty()) kdx::server::LoadConfigFile(config_file, config);
    if (!listen.empty()) kdx::server::ParseListen(listen, config);
    // The --key-file option wins, then the config file's key; the environment variable counts only
    // when neither gave one, and an empty variable is ignored.
    if (!key_file.empty()) config.key_text = kdx::server::ReadKeyFile(key_file);
    else if (const char* env = std::getenv("KDX_KEY_TEXT"); env && *env && config.key_text.empty())
      config.key_text = env;
    if (!tls_cert.empty()) config.tls_cert_file = tls_cert;
    if (!tls_key.empty()) config.tls_key_file = tls_key;
    if (!data_dir.empty()) config.data_dir = data_dir;
    if (workers > 0) config.workers = workers;
    if (!log_level.empty()) config.log_level = log_level;
    if (!envelope_versions.empty()) {
      // Caught and raised again only to put the option's name in front of the message.
      try {
        kdx::server::SetEnvelopeVersions(envelope_versions, config);
      } catch (const kdx::Exception& e) {
        throw kdx::Exception(std::string("--envelope-versions: ") + e.what());
      }
    }
    if (replay_window_s > 0) config.replay_window_s = replay_window_s;
    if (!instance_name.empty()) {
      try {
        kdx::server::CheckInstanceName(instance_name);
      } catch (const kdx::Exception& e) {
        throw kdx::Exception(std::string("--instance-name: ") + e.what());
      }
      config.instance_name = instance_name;
    }
    if (!state.empty()) {
      // rfind with position 0 can match only at the start, so this is a prefix test for the two
      // spellings of the scheme.
      if (state.rfind("postgresql://", 0) != 0 && state.rfind("postgres://", 0) != 0)
        throw kdx::Exception("--state takes a postgresql:// URI");
      config.state = state;
    }
    for (const auto& d : data) kdx::server::AddDataFlag(d, config);
    // Comes before from_str, which turns a name it does not know into "off" and would silence the
    // log without a word.
    kdx::server::CheckLogLevel(config.log_level);
    spdlog::set_level(spdlog::level::from_str(config.log_level));
    if (config.data.empty()) {
      const std::string path = (std::filesystem::path(config.data_dir) / "kdx-demo.db").string();
      kdx::server::CreateDemoDatabase(path);
      config.data.push_back({"demo", "sqlite:" + path});
      spdlog::info("no data source configured: serving the demo database {}", path);
    }
    // Connection URIs can carry a password, so they are logged only as RedactUri returns them.
    for (const auto& d : config.data)
      spdlog::info("data name {} -> {}", d.name, kdx::server::RedactUri(d.uri));
    if (!config.state.empty())
      spdlog::info("state database {}", kdx::server::RedactUri(config.state));

    // config is moved from here and must not be read afterwards; the reload below works from
    // config_file and a new ServerConfig.
    kdx::server::Server server(std::move(config));
    server.Start();
    std::printf("listening on %s\n", server.url().c_str());
    // stdout is fully buffered when it is a pipe or a file, so without the flush a parent process
    // waiting for this line would not see it.
    std::fflush(stdout);
    int sig = 0;
    for (;;) {
      // Takes one pending signal at a time. SIGHUP goes round the loop again; SIGINT or SIGTERM
      // leaves it and leads to Stop.
      sigwait(&signals, &sig);
      if (sig != SIGHUP) break;
      if (config_file.empty()) {
        spdlog::warn("SIGHUP: the keys come from a --config file, and none was given; "
                     "the keys stay as they are");
        continue;
      }
      // A file that does not load leaves the keys as they were.
      try {
        ServerConfig fresh;
        kdx::server::LoadKeysFromFile(config_file, fresh);
        server.ReloadKeys(fresh);
        spdlog::info("SIGHUP: keys read again from {}", config_file);
      } catch (const std::exception& e) {
        spdlog::error("SIGHUP: the keys of {} do not load, the keys stay as they were: {}",
                      config_file, e.what());
      }
    }
    spdlog::info("signal {}: stopping after the calls in progress", sig);
    server.Stop();
    return 0;
  } catch (const std::exception& e) {
    // Errors of the configuration and of the start end up here and give exit code 1; a failed key
    // reload is handled inside the loop and does not end the service.
    spdlog::error("{}", e.what());
    return 1;
  }
}
