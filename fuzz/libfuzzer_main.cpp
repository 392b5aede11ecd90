// The libFuzzer entry points of a fuzz program, which links exactly one
// target. Log lines go to /dev/null: libFuzzer reports on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "fuzz_target.hpp"
#include "morbiq/libsodium.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int devNull = ::open("/dev/null", O_WRONLY);
  if (devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
  velmarond::loadLibsodium();
  if (velmarond::fuzz::targets().size() != 1) {
    std::fprintf(stderr, "a fuzz program links exactly one target\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    velmarond::fuzz::targets().front().run({data, size});
  } catch (const std::exception& e) {
    // Targets take the failures their input may cause; anything else is a
    // fault, reported as a crash so that libFuzzer keeps the input.
    std::fprintf(stderr, "uncaught: %s\n", e.what());
    std::abort();
  }
  return 0;
}
