// Linked into the fetch test programs: KDX_TEST_STREAM_ANSWERS=0 in the environment turns
// streamed answers off (TransportSettings::stream_answers) for every module the program
// creates, so that the same tests run with frames and without. ctest registers those
// programs twice, the second time with the suffix "/unstreamed" and that variable set.
// The library itself never reads the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "kdx/settings.h"

namespace {

class StreamSetting : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* v = std::getenv("KDX_TEST_STREAM_ANSWERS");
    if (!v || std::string_view(v) != "0") return;
    kdx::TransportSettings s = kdx::InitialSettings();
    s.stream_answers = false;
    kdx::SetInitialSettings(s);
  }
};

[[maybe_unused]] ::testing::Environment* const g_stream_setting =
    ::testing::AddGlobalTestEnvironment(new StreamSetting);

}  // namespace
