// kdx-host-rows-cpp: the C++ host of host_rows.c, reading the same result through
// kdx::ReadRows.
//   kdx-host-rows-cpp URL KEY_TEXT DATA SQL
#include <cstdio>
#include <exception>

#include "kdx/KDXServiceIF.h"
#include "kdx/row_reader.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL KEY_TEXT DATA SQL\n", argv[0]);
    return 2;
  }
  try {
    // Starts from the current settings so that only the key text changes, and stores them before
    // Connect, which is given just the URL.
    kdx::TransportSettings s = kdx::InitialSettings();
    s.key_text = argv[2];
    kdx::SetInitialSettings(s);
    kdx::Connect(argv[1]);
    int64_t sum = 0;
    const int64_t rows = kdx::ReadRows(argv[3], argv[4], [&](kdx::ClientDataSet& batch) {
      // Adds up column 0 only; sum is captured by reference, so it carries over from batch to
      // batch.
      for (batch.First(); !batch.Eof(); batch.Next()) sum += batch.Value(0).ToInt64();
      return true;
    });
    // int64_t may be long, while %lld needs long long, hence the casts.
    std::printf("%lld rows, sum %lld\n", static_cast<long long>(rows), static_cast<long long>(sum));
    kdx::Disconnect();
  } catch (const std::exception& e) {
    // A throw above skips Disconnect and exits with 1; 2 means a wrong argument count.
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
