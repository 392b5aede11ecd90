// The message of the E that an operation raises.
#pragma once

#include <functional>
#include <string>

namespace velmarond::testing {

// what() of the E raised by f; "<no error>" when f returns normally. Other
// errors pass through and fail the test.
template <typename E>
std::string failureText(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace velmarond::testing
