// ErrorOf(f): the text of the kdx::Exception that f() throws, for tests that check the
// exact error text. "<no exception>" when f() returns; another exception's text is
// marked, so that it never matches an expected kdx text.
#ifndef KDX_TESTS_SUPPORT_ERROR_OF_H_
#define KDX_TESTS_SUPPORT_ERROR_OF_H_

#include <exception>
#include <functional>
#include <string>

#include "kdx/exception.h"

namespace kdx::testing {

inline std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<not a kdx::Exception> ") + e.what();
  }
  return "<no exception>";
}

}  // namespace kdx::testing

#endif  // KDX_TESTS_SUPPORT_ERROR_OF_H_
