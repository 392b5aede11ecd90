#include "morbiq/pwhash.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "errors.hpp"
#include "morbiq/libsodium.hpp"

namespace velmarond {
namespace {

TEST(PasswordHash, AWrongPasswordIsNoMatchAndAnUnreadableHashIsAnError) {
  loadLibsodium();
  const std::string hash = hashPassword("plumx", kCheapestPasswordHashCost);
  EXPECT_TRUE(isPasswordHash(hash)) << hash;
  EXPECT_TRUE(verifyPasswordHash(hash, "plumx"));
  EXPECT_FALSE(verifyPasswordHash(hash, "plumy"));
  EXPECT_FALSE(verifyPasswordHash(hash, ""));
  // The same digest with another salt or cost is another hash.
  const size_t costAt = hash.find("$m=") + 1, saltAt = hash.rfind('$', hash.rfind('$') - 1) + 1;
  std::string otherSalt = hash;
  otherSalt[saltAt] = otherSalt[saltAt] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verifyPasswordHash(otherSalt, "plumx"));
  std::string otherCost = hash;
  otherCost.replace(costAt, hash.find(',', costAt) - costAt, "m=16");
  EXPECT_FALSE(verifyPasswordHash(otherCost, "plumx")) << otherCost;
  // Not a hash of ours at all: no match.
  EXPECT_FALSE(verifyPasswordHash("$2y$10$abcdefghijklmnopqrstuv", "plumx"));
  // A hash text of ours that cannot be read says nothing about the
  // password: the check could not be made.
  for (const std::string& unreadable :
       {std::string("$argon2id$v=19$m=not a number"), hash.substr(0, hash.rfind('$')),
        hash + std::string(200, 'A'), hash.substr(0, costAt) + "m=4,t=1,p=1" + hash.substr(hash.find('$', costAt)),
        hash.substr(0, costAt) + "m=8,t=1,p=2" + hash.substr(hash.find('$', costAt)),
        "$argon2id$v=16" + hash.substr(hash.find('$', 12))}) {
    try {
      verifyPasswordHash(unreadable, "plumx");
      ADD_FAILURE() << "no error for " << unreadable;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot check a password hash: unreadable hash");
    }
  }
}

// The address space the process uses now, in bytes.
size_t addressSpaceInUse() {
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Limits the process to a few MiB of address space beyond what it holds
// (far less than a hash needs); false when the limit cannot be set.
bool capAddressSpace() {
  const rlim_t limit = addressSpaceInUse() + (size_t{4} << 20);
  struct rlimit rl {};
  rl.rlim_cur = limit;
  rl.rlim_max = limit;
  return setrlimit(RLIMIT_AS, &rl) == 0;
}

// Checks hash under capAddressSpace(), and exits with 3 and the error's
// text when the check fails for want of memory.
[[noreturn]] void checkWithoutTheMemory(const std::string& hash) {
  if (!capAddressSpace()) std::_Exit(4);
  try {
    std::_Exit(verifyPasswordHash(hash, "plumx") ? 1 : 2);
  } catch (const ResourceExhaustedError& e) {
    std::fputs(e.what(), stderr);
    std::_Exit(3);
  }
}

// Whether this system holds a process to an address-space limit: an
// emulator such as qemu-user takes the limit without enforcing it.
bool addressSpaceLimitHolds() {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!capAddressSpace()) std::_Exit(1);
    void* volatile block = std::malloc(size_t{64} << 20);
    std::_Exit(block == nullptr ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The sanitizers reserve more address space than any limit this test sets.
#if defined(__SANITIZE_ADDRESS__)
#define MAYBE_WithoutTheMemoryItAsksForTheCheckFails DISABLED_WithoutTheMemoryItAsksForTheCheckFails
#else
#define MAYBE_WithoutTheMemoryItAsksForTheCheckFails WithoutTheMemoryItAsksForTheCheckFails
#endif
TEST(PasswordHash, MAYBE_WithoutTheMemoryItAsksForTheCheckFails) {
  if (!addressSpaceLimitHolds()) GTEST_SKIP() << "this system does not enforce an address-space limit";
  loadLibsodium();
  const std::string hash = hashPassword("plumx", kPasswordHashCost);  // 16 MiB to check
  ::testing::FLAGS_gtest_death_test_style = "fast";
  EXPECT_EXIT(checkWithoutTheMemory(hash), ::testing::ExitedWithCode(3),
              "^cannot check a password hash: out of memory$");
}

}  // namespace
}  // namespace velmarond
