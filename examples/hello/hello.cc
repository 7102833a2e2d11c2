// hello: the smallest host of KDXServiceIF. Connects to a data service, lists its data
// names and the tables of the first one, and prints the first rows of a query.
//
//   hello [--key-file FILE] [URL] [DATA SQL]
//   e.g. hello --key-file key.txt http://127.0.0.1:8000/BIN demo "select * from orders"
//
// The key text shared with the service is read from FILE (kdx::ReadKeyFile), else taken
// from the environment variable KDX_KEY_TEXT, else the library's default; its number (the
// service's key number, 0 by default) from KDX_KEY_NUMBER.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "kdx/KDXServiceIF.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << "usage: hello [--key-file FILE] [URL] [DATA SQL]\n"
              << "Connects to a KDX data service (default " << kdx::InitialSettings().target_url
              << "), lists its data names and tables, and runs SQL on DATA.\n";
    return 0;
  }
  std::string key_file;
  if (argc > 2 && std::strcmp(argv[1], "--key-file") == 0) {
    key_file = argv[2];
    argv += 2;
    argc -= 2;
  }
  const std::string url = argc > 1 ? argv[1] : "";
  try {
    kdx::TransportSettings settings = kdx::InitialSettings();
    if (!key_file.empty())
      settings.key_text = kdx::ReadKeyFile(key_file);
    else if (const char* key = std::getenv("KDX_KEY_TEXT"); key && *key)
      settings.key_text = key;
    // A service may hold several keys, each under a number with its own grants: a
    // read-only key sees only its data names below, and every write fails.
    if (const char* number = std::getenv("KDX_KEY_NUMBER"); number && *number)
      settings.key_number = static_cast<uint16_t>(
          std::stoul(number) <= 65535 ? std::stoul(number) : throw std::out_of_range(number));
    kdx::SetInitialSettings(settings);

    if (!kdx::Connect(url)) {
      std::cerr << "the service did not confirm the connection\n";
      return 1;
    }
    kdx::StringList names;
    kdx::GetDBNames(names);
    for (const auto& name : names) std::cout << "data name: " << name << '\n';
    if (!names.empty()) {
      kdx::StringList tables;
      kdx::GetTableNames(names.front(), tables);
      for (const auto& t : tables) std::cout << "  table: " << t << '\n';
    }
    if (argc > 3) {
      kdx::ClientDataSet rows;
      kdx::GetLimitedDataset(argv[2], argv[3], rows, 5);
      for (rows.First(); !rows.Eof(); rows.Next()) {
        for (int32_t i = 0; i < rows.FieldCount(); ++i)
          std::cout << (i ? " | " : "") << rows.Value(i).ToString();
        std::cout << '\n';
      }
    }
    kdx::Disconnect();
    return 0;
  } catch (const kdx::Exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  } catch (const std::logic_error&) {  // std::stoul
    std::cerr << "KDX_KEY_NUMBER must be a number from 0 to 65535\n";
    return 1;
  }
}
