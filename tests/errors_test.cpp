/*
 * Tests describeError, which puts the error's type name in brackets after its message, or "unknown
 * error" for a thrown non-exception such as an int. It also tests errnoText, which gives the
 * system's text, "Unknown error -7" for an unknown code, and stays correct while eight threads ask
 * for different codes at once.
 */
#include "errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "async/event_loop.hpp"

namespace velmarond {
namespace {

TEST(DescribeError, NamesTheKindBesideTheText) {
  struct Case {
    std::exception_ptr error;
    std::string expected;
  } cases[] = {
      {std::make_exception_ptr(FutureError("future is still pending")), "future is still pending [FutureError]"},
      {std::make_exception_ptr(std::bad_alloc()), "std::bad_alloc [bad_alloc]"},
      {std::make_exception_ptr(ValueError("Invalid hex char")), "Invalid hex char [ValueError]"},
      {std::make_exception_ptr(42), "unknown error [int]"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeError(c.error), c.expected);
}

TEST(ErrnoText, GivesTheSystemsTextOnEveryThread) {
  EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(errnoText(-7), "Unknown error -7");
  // Each thread gets its own error's text, whatever the others ask for.
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] {
      const int err = i % 2 ? EACCES : ENOSPC;
      for (int round = 0; round < 2000; ++round) {
        std::string text = errnoText(err);
        // When two calls in a row disagree, the thread stops early. seen[i] then keeps an earlier
        // text, or stays empty, and the check below fails.
        if (text != errnoText(err)) return;
        seen[i] = text;
      }
    });
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], i % 2 ? "Permission denied" : "No space left on device");
}

}  // namespace
}  // namespace velmarond
