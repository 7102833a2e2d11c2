// Files through the reference service and back: each file is uploaded with the write-from-
// file exports and read back with the read-to-file exports, on SQLite and (when
// KDX_TEST_PG_URI is set) PostgreSQL. The service answers GetBlobLength with twice the
// byte size, so the halved length asks for every byte.
#include <gtest/gtest.h>

#include <string>

#include "exports/blobs/blob_table_fixture.h"
#include "exports/blobs/blob_test_util.h"

namespace {

using kdx::blobtest::Pattern;
using kdx::blobtest::ReadFile;
using kdx::blobtest::WriteFile;

class BlobServiceTest : public kdx::blobtest::BlobTableTest {
 protected:
  BlobServiceTest() : BlobTableTest("kdx_blob_files_") {}
  void Configure(kdx::server::ServerConfig& c) override { c.workers = 2; }
};

TEST_P(BlobServiceTest, FilesComeBackByteIdentical) {
  const size_t sizes[] = {0, 1, 7999, 8000, 1056576, 2 * 1048576 + 7999};
  for (size_t size : sizes) {
    SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
    const std::string id = std::to_string(size);
    session_.ExecSQL("main", "INSERT INTO " + table_ + " (id, body) VALUES ('" + id + "', NULL)");
    const std::string in = File("in-" + id + ".bin");
    const std::string text_out = File("text-" + id + ".bin");
    const std::string binary_out = File("binary-" + id + ".bin");
    WriteFile(in, Pattern(size, size));

    // An empty file sends nothing and answers false; the field stays null (no bytes).
    const bool uploaded =
        size % 2 ? session_.WriteTextBlobFromFile("main", table_, "id", id, "body", in)
                 : session_.WriteBinaryBlobFromFile("main", table_, "id", id, "body", in);
    EXPECT_EQ(uploaded, size > 0);
    EXPECT_TRUE(session_.ReadTextBlobToFile("main", table_, "id", id, "body", text_out));
    EXPECT_TRUE(session_.ReadBinaryBlobToFile("main", table_, "id", id, "body", binary_out));

    EXPECT_EQ(ReadFile(text_out).size(), size);
    EXPECT_TRUE(ReadFile(text_out) == Pattern(size, size));
    EXPECT_TRUE(ReadFile(binary_out) == Pattern(size, size));
  }
}

TEST_P(BlobServiceTest, WriteTextBlobThenReadToFile) {
  session_.ExecSQL("main", "INSERT INTO " + table_ + " (id, body) VALUES ('t', NULL)");
  const std::string text = "first line\r\nsecond line \xC3\xA9\n";
  EXPECT_TRUE(session_.WriteTextBlob("main", table_, "id", "t", "body", text));
  EXPECT_TRUE(session_.ReadTextBlobToFile("main", table_, "id", "t", "body", File("t.txt")));
  EXPECT_EQ(ReadFile(File("t.txt")), text);
}

INSTANTIATE_TEST_SUITE_P(Backends, BlobServiceTest, ::testing::Values("sqlite", "pg"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
