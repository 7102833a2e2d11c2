// WaitUntil(done, limit): the tests' one way to wait for something another thread or
// process makes happen. It checks `done` every few milliseconds until it holds or `limit`
// has passed, and answers whether it held; the caller asserts on that, so a wait that
// times out fails the test instead of passing unexercised.
#ifndef KDX_TESTS_SUPPORT_WAIT_H_
#define KDX_TESTS_SUPPORT_WAIT_H_

#include <chrono>
#include <functional>
#include <thread>

namespace kdx::testing {

inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kdx::testing

#endif  // KDX_TESTS_SUPPORT_WAIT_H_
