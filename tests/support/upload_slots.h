// The pressure rule of the upload slots as one scenario, so that the in-process store
// (tests/server/service) and the state database's (tests/server/state) are held to the
// same answers. The store under test is configured with max_uploads 4,
// max_uploads_per_address 3 and the given pressure idle time, and an upload idle time
// longer than the test.
#ifndef KDX_TESTS_SUPPORT_UPLOAD_SLOTS_H_
#define KDX_TESTS_SUPPORT_UPLOAD_SLOTS_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contract/types.h"
#include "support/wait.h"

namespace kdx::testing {

struct UploadSlots {
  // Starts an upload of one row's field from `address` with `first` as its first chunk.
  std::function<std::unique_ptr<contract::BlobPointerArray>(const char* address,
                                                            const std::string& first)>
      start;
  // Sends `bytes` at `offset` for the upload `h`; answers the chunk's status.
  std::function<int32_t(const contract::BlobPointerArray& h, int64_t offset,
                        const std::string& bytes)>
      chunk;
};

// Uploads whose clients only repeat chunks they sent (answered -2) are idle: they keep no
// slot beyond the pressure idle time. A new address then gets a slot, taken from the
// address holding more than its share (three of four slots, with three addresses asking)
// although another address's upload has been idle longer. The others still end.
inline void ExpectRepeatedChunksKeepNoSlot(const UploadSlots& s,
                                           std::chrono::milliseconds pressure_idle) {
  const std::string first(7999, 'a');  // a full first chunk: the upload stays open
  const auto began = std::chrono::steady_clock::now();
  auto modest = s.start("192.0.2.20", first);  // idle longest
  ASSERT_EQ(modest->GetItem(0), 0);
  std::vector<std::unique_ptr<contract::BlobPointerArray>> hog;
  for (int i = 0; i < 3; ++i) {
    hog.push_back(s.start("192.0.2.10", first));
    ASSERT_EQ(hog.back()->GetItem(0), 0);
  }
  EXPECT_EQ(s.start("198.51.100.9", first)->GetItem(0), -3);
  // Every open upload repeats its first chunk for longer than the pressure idle time (with
  // a margin, so that every one of them, not only the oldest, is then idle by the store's
  // clock); the new client's start then takes a slot.
  const auto all_idle = std::chrono::steady_clock::now() + pressure_idle +
                        std::chrono::milliseconds(200);
  auto repeat = [&] {
    EXPECT_EQ(s.chunk(*modest, 0, first), -2);
    for (const auto& h : hog) EXPECT_EQ(s.chunk(*h, 0, first), -2);
  };
  ASSERT_TRUE(WaitUntil([&] {
    repeat();
    return std::chrono::steady_clock::now() >= all_idle;
  }, pressure_idle + std::chrono::seconds(10)));
  std::unique_ptr<contract::BlobPointerArray> fresh;
  auto repeat_then_start = [&] {
    repeat();
    return (fresh = s.start("198.51.100.9", first))->GetItem(0) == 0;
  };
  ASSERT_TRUE(WaitUntil(repeat_then_start, std::chrono::seconds(10)))
      << "repeated chunks kept every slot";
  EXPECT_GE(std::chrono::steady_clock::now() - began, pressure_idle);
  // The hog's oldest upload gave its slot up; every other one ends and is written.
  EXPECT_EQ(s.chunk(*hog[0], 7999, ""), -1);
  EXPECT_EQ(s.chunk(*modest, 7999, ""), 0);
  EXPECT_EQ(s.chunk(*hog[1], 7999, ""), 0);
  EXPECT_EQ(s.chunk(*fresh, 7999, ""), 0);
}

}  // namespace kdx::testing

#endif  // KDX_TESTS_SUPPORT_UPLOAD_SLOTS_H_
