#include "key_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kdx/exception.h"

namespace kdx::wiretool {
namespace {

constexpr size_t kMaxKeyFileSize = 4096;

std::string Trim(std::string s) {
  const char* space = " \t\r\n\f\v";
  size_t begin = s.find_first_not_of(space);
  if (begin == std::string::npos) return "";
  size_t end = s.find_last_not_of(space);
  return s.substr(begin, end - begin + 1);
}

std::string ReadKeyFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f)
    throw Exception("Cannot open the key text file \"" + path + "\": " + std::strerror(errno));
  // Read one byte past the limit to tell a full file from an oversized one; never more,
  // so that a device such as /dev/zero cannot make the read run on.
  std::string text(kMaxKeyFileSize + 1, '\0');
  size_t n = std::fread(text.data(), 1, text.size(), f.get());
  if (std::ferror(f.get()))
    throw Exception("Cannot read the key text file \"" + path + "\": " + std::strerror(errno));
  if (n > kMaxKeyFileSize)
    throw Exception("The key text file \"" + path + "\" is larger than " +
                    std::to_string(kMaxKeyFileSize) + " bytes");
  text.resize(n);
  return Trim(std::move(text));
}

}  // namespace

std::string ResolveKeyText(const KeyTextSources& sources) {
  if (sources.file && sources.command_line)
    throw Exception("Give only one of --key-text-file and --key-text");
  if (sources.file) return ReadKeyFile(*sources.file);
  if (sources.command_line) return *sources.command_line;
  if (sources.environment && !sources.environment->empty()) return *sources.environment;
  throw Exception(
      "No key text: give --key-text-file FILE or set KDX_KEY_TEXT (or use --plain for a bare "
      "message)");
}

}  // namespace kdx::wiretool
