// Helpers shared by the tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "support/run_loop.hpp"

namespace velmarond::testing {

// The message of the E that f raises, or "<no error>" when f returns
// normally; other errors pass through and fail the test.
template <typename E, typename F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// A fresh, empty directory under the system's temporary directory.
std::string makeTempDir();

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// How many descriptors this process has open.
size_t openDescriptors();

// Takes back a stop that requestStop() marked, which the program itself
// never does, so that each test starts without one.
void clearStopRequest();

}  // namespace velmarond::testing
