// kdx::ReadKeyFile: the key text a host keeps in a file, read the way every host should
// read it (one trailing line end dropped, the system's reason on failure, never a byte of
// the file in an error text).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kdx/KDXServiceIF.h"

namespace kdx {
namespace {

// Key files hold a few dozen characters; anything far larger is not a key file and is
// refused before it is read into memory.
constexpr off_t kMaxKeyFileBytes = 64 * 1024;

[[noreturn]] void Fail(const char* what, const std::string& path, int error) {
  throw FileException(std::string("Cannot ") + what + " key file \"" + path +
                      "\": " + std::strerror(error));
}

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string ReadKeyFile(const std::string& path) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) Fail("open", path, errno);
  struct stat st;
  if (::fstat(file.fd, &st) != 0) Fail("read", path, errno);
  if (S_ISDIR(st.st_mode)) Fail("read", path, EISDIR);
  if (S_ISREG(st.st_mode) && st.st_size > kMaxKeyFileBytes) Fail("read", path, EFBIG);
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("read", path, errno);
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxKeyFileBytes)) Fail("read", path, EFBIG);
  }
  // One line end, as an editor or `echo` leaves it; anything else is the caller's text.
  if (text.ends_with("\r\n"))
    text.resize(text.size() - 2);
  else if (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

}  // namespace kdx
