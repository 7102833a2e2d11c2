// Uploads one large field through the contract layer (start call plus 1 MiB chunks, as the
// file exports send them), reads it back in 1 MiB pieces and checks every byte. Starts the
// service in process on 127.0.0.1 with a SQLite data name, or uses --pg URI.
//   kdx-blob-gig [--bytes N] [--pg postgresql://...] [--dir DIR]
// Prints the sizes, the times and the rates; exits 1 on any difference.
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "contract/KDXDataServerLib_Intf.h"
#include "support/http_test_channel.h"
#include "server/server.h"

namespace {

// Byte i of the test value: a cheap pattern with zeros and bytes above 127.
void Fill(std::string& buf, int64_t offset) {
  for (size_t i = 0; i < buf.size(); ++i) {
    const uint64_t x = static_cast<uint64_t>(offset) + i;
    buf[i] = static_cast<char>((x * 2654435761u) >> 13);
  }
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t bytes = 999000000;  // see docs/service.md: the largest value both backends store
  std::string pg;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "kdx-blob-gig";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--bytes")) bytes = std::atoll(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--pg")) pg = argv[i + 1];
    else if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  spdlog::set_level(spdlog::level::warn);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  try {
    kdx::server::ServerConfig c;
    c.port = 0;
    c.data_dir = dir.string();
    c.data = {{"big", pg.empty() ? "sqlite:" + (dir / "big.db").string() : pg}};
    kdx::server::Server server(c);
    const int port = server.Start();
    kdx::testing::HttpTestChannel channel(port);
    kdx::contract::TROBinMessage message;
    kdx::contract::TKDXDataservice_Proxy svc(message, channel);
    svc.ExecuteSQL("big", "DROP TABLE IF EXISTS blobs");
    svc.ExecuteSQL("big", pg.empty() ? "CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB)"
                                     : "CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BYTEA)");
    svc.ExecuteSQL("big", "INSERT INTO blobs (id) VALUES (1)");

    auto t0 = std::chrono::steady_clock::now();
    std::string chunk(static_cast<size_t>(std::min<int64_t>(bytes, 7999)), '\0');
    Fill(chunk, 0);
    auto handle = svc.SaveLargeBlobFieldStart("big", "blobs", "id", "data", "1", chunk,
                                              static_cast<int32_t>(chunk.size()));
    int32_t status = handle->GetItem(0);
    int64_t sent = static_cast<int64_t>(chunk.size());
    while (status >= 0 && sent < bytes) {
      chunk.resize(static_cast<size_t>(std::min<int64_t>(bytes - sent, 1048576)));
      Fill(chunk, sent);
      status = svc.SaveLargeBlobFieldAddChunk("big", "blobs", "data", chunk,
                                              static_cast<int32_t>(sent), handle.get(),
                                              static_cast<int32_t>(chunk.size()));
      sent += static_cast<int64_t>(chunk.size());
    }
    const int32_t length = svc.GetBlobLength("big", "blobs", "data", "id", kdx::Variant("1"));
    const double up = Seconds(t0);
    if (status < 0 || length / 2 != bytes) {
      std::fprintf(stderr, "upload failed: status %d, length %d\n", status, length);
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    std::string expect;
    int64_t got = 0;
    for (int64_t start = 0; length / 2 - start > 0; start += 1048576) {
      auto piece = svc.ReadLargeTextField("big", "blobs", "data", "id", kdx::Variant("1"),
                                          static_cast<int32_t>(start),
                                          static_cast<int32_t>(std::min<int64_t>(length / 2 - start, 1048576)));
      expect.resize(piece ? piece->size() : 0);
      Fill(expect, start);
      if (!piece || *piece != expect) {
        std::fprintf(stderr, "read back differs in the piece at %lld\n", static_cast<long long>(start));
        return 1;
      }
      got += static_cast<int64_t>(piece->size());
    }
    const double down = Seconds(t0);
    std::printf("bytes %lld; upload and store %.1f s (%.0f MB/s); read back %.1f s (%.0f MB/s); byte-identical\n",
                static_cast<long long>(got), up, static_cast<double>(bytes) / up / 1e6, down,
                static_cast<double>(got) / down / 1e6);
    server.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
