// The bytes that answers' spills may hold, per client address and in all: a spill takes
// each piece before it keeps it, a piece over either limit is refused with the text of a
// full disk naming the limit and takes nothing, and a spill gives back all it took when it
// is freed, whether its answer was sent or failed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kdx/exception.h"
#include "server/spill.h"

namespace kdx::server {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string Folder() {
  return (std::filesystem::temp_directory_path() / ("kdx-spill-test-" + std::to_string(::getpid())))
      .string();
}

// What Append threw, or nullopt.
std::optional<std::string> AppendError(Spill& spill, uint64_t n) {
  try {
    spill.Append(std::string(static_cast<size_t>(n), 'x'));
    return std::nullopt;
  } catch (const Exception& e) {
    return std::string(e.what());
  }
}

TEST(SpillLimits, PiecesOverEitherLimitAreRefusedAndTakeNothing) {
  const std::string per_address =
      "Cannot write the answer's temporary file: the answers in progress for one client "
      "address hold the most the service allows (3 MiB); try again once they are read, or "
      "ask for fewer rows";
  const std::string all =
      "Cannot write the answer's temporary file: the answers in progress for all clients "
      "together hold the most the service allows (4 MiB); try again once they are read, or "
      "ask for fewer rows";
  struct Case {
    const char* name;
    const char* address;  // of the third spill; the first two hold 2 MiB for "a", 1 for "b"
    uint64_t bytes;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"up to the address's limit", "a", 1 * kMiB, std::nullopt},
      {"past the address's limit", "a", 1 * kMiB + 1, per_address},
      {"up to the limit of all", "c", 1 * kMiB, std::nullopt},
      {"past the limit of all", "c", 1 * kMiB + 1, all},
      {"past both: the address's is named", "a", 2 * kMiB, per_address},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = std::make_shared<SpillLimits>(4 * kMiB, 3 * kMiB);
    Spill a(Folder(), Spill::kDefaultMemoryBytes, {limits, "a"});
    Spill b(Folder(), Spill::kDefaultMemoryBytes, {limits, "b"});
    ASSERT_EQ(AppendError(a, 2 * kMiB), std::nullopt);
    ASSERT_EQ(AppendError(b, 1 * kMiB), std::nullopt);
    Spill third(Folder(), Spill::kDefaultMemoryBytes, {limits, c.address});
    EXPECT_EQ(limits->Fits(c.address, c.bytes), !c.error);
    EXPECT_EQ(AppendError(third, c.bytes), c.error);
    const uint64_t kept = c.error ? 0 : c.bytes;
    EXPECT_EQ(third.size(), kept);
    EXPECT_EQ(limits->held(), 3 * kMiB + kept);
    EXPECT_EQ(limits->held_by(c.address),
              (std::string(c.address) == "a" ? 2 * kMiB : 0) + kept);
  }
}

TEST(SpillLimits, AFreedSpillGivesBackAllItTookInMemoryAndInItsFile) {
  auto limits = std::make_shared<SpillLimits>(64 * kMiB, 64 * kMiB);
  {
    // 1 MiB in memory, then a file: both parts count.
    Spill spill(Folder(), 1 * kMiB, {limits, "a"});
    for (int i = 0; i < 5; ++i) ASSERT_EQ(AppendError(spill, 512 * 1024), std::nullopt);
    EXPECT_FALSE(spill.in_memory());
    EXPECT_EQ(limits->held_by("a"), 5 * 512 * 1024u);
    // Read back half, as an answer cut short by its client would be.
    std::string buf(1 * kMiB, '\0');
    EXPECT_EQ(spill.Read(buf.data(), buf.size()), buf.size());
    EXPECT_EQ(limits->held(), 5 * 512 * 1024u);
  }
  EXPECT_EQ(limits->held(), 0u);
  EXPECT_EQ(limits->held_by("a"), 0u);
  // A spill without an account is not counted.
  Spill free_spill(Folder());
  ASSERT_EQ(AppendError(free_spill, 1 * kMiB), std::nullopt);
  EXPECT_EQ(limits->held(), 0u);
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
}

}  // namespace
}  // namespace kdx::server
