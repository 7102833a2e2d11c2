// An upload whose local file fails to read midway raises instead of ending as if the file
// had ended: a truncated upload is never reported as complete.
//
// The kernel offers no regular file that fails after some bytes, so this binary is linked
// with -Wl,--wrap=read: its own objects' read() calls reach __wrap_read, which fails with
// EIO once `g_fail_after` bytes of the chosen file (matched by device and inode) have been
// delivered, and passes everything else to the real read().
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "exports/blobs/blob_test_util.h"
#include "kdx/KDXServiceIF.h"
#include "support/scripted_server.h"

extern "C" ssize_t __real_read(int fd, void* buf, size_t count);

namespace {
std::atomic<bool> g_armed{false};
dev_t g_dev = 0;
ino_t g_ino = 0;
size_t g_fail_after = 0;
size_t g_delivered = 0;
std::atomic<int> g_failures{0};
}  // namespace

extern "C" ssize_t __wrap_read(int fd, void* buf, size_t count) {
  if (!g_armed.load()) return __real_read(fd, buf, count);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != g_dev || st.st_ino != g_ino)
    return __real_read(fd, buf, count);
  if (g_delivered >= g_fail_after) {
    g_failures.fetch_add(1);
    errno = EIO;
    return -1;
  }
  if (count > g_fail_after - g_delivered) count = g_fail_after - g_delivered;
  ssize_t n = __real_read(fd, buf, count);
  if (n > 0) g_delivered += static_cast<size_t>(n);
  return n;
}

namespace {

using kdx::blobtest::Pattern;
using kdx::blobtest::TempDir;
using kdx::blobtest::Unlocked;
using kdx::blobtest::WriteFile;
using kdx::testing::ScriptedServer;

void ArmFor(const std::string& path, size_t fail_after) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  g_dev = st.st_dev;
  g_ino = st.st_ino;
  g_fail_after = fail_after;
  g_delivered = 0;
  g_failures = 0;
  g_armed = true;
}

TEST(UploadReadError, RaisesWhereTheFileStopsReading) {
  struct Case {
    const char* name;
    size_t fail_after;  // bytes readable before the error
    size_t chunk_calls;
  };
  const Case cases[] = {
      {"first read", 0, 0},
      {"inside the start chunk", 100, 0},
      {"after the start chunk", 7999, 0},
      {"inside the second chunk", 7999 + 1048576 + 10, 1},
  };
  ScriptedServer server;
  server.On("SaveLargeBlobFieldStart").Answer(std::vector<int32_t>{0});
  server.On("SaveLargeBlobFieldAddChunk").Answer(0);
  kdx::Session session;
  ASSERT_TRUE(session.Connect(server.Url()));
  TempDir dir;
  const std::string file = dir.File("in.bin");
  WriteFile(file, Pattern(7999 + 3 * 1048576));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    ArmFor(file, c.fail_after);
    try {
      session.WriteBinaryBlobFromFile("demo", "docs", "id", "1", "body", file);
      ADD_FAILURE() << "no exception";
    } catch (const kdx::FileException& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot read file \"" + file + "\". Input/output error");
    }
    g_armed = false;
    EXPECT_EQ(g_failures.load(), 1);
    EXPECT_EQ(server.Count("SaveLargeBlobFieldStart"), c.fail_after >= 7999 ? 1u : 0u);
    EXPECT_EQ(server.Count("SaveLargeBlobFieldAddChunk"), c.chunk_calls);
    EXPECT_TRUE(Unlocked(file));
  }
}

}  // namespace
