// Fuzz targets: one function per entry point that outside input reaches.
// Each file under targets/ defines one with FUZZ_TARGET; the same function
// runs under libFuzzer (scripts/fuzz.sh) and replays the committed inputs in
// the ordinary test run (tests/fuzz), where clang may be absent.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmarond::fuzz {

using TargetFn = void (*)(std::span<const uint8_t> data);

struct Target {
  const char* name;
  TargetFn run;
};

// Every target linked into this program, in no particular order.
std::vector<Target>& targets();

struct Registration {
  Registration(const char* name, TargetFn run) { targets().push_back({name, run}); }
};

// A property of a target that did not hold: a fault, like a crash. It is no
// CatchableError, so no handler of the program takes it for a refusal of
// bad input.
class PropertyFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void propertyFailed(const char* condition, const char* file, int line, const std::string& detail);

inline std::string_view asText(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace velmarond::fuzz

#define FUZZ_CHECK(cond, detail)                                                  \
  do {                                                                            \
    if (!(cond)) ::velmarond::fuzz::propertyFailed(#cond, __FILE__, __LINE__, detail); \
  } while (0)

#define FUZZ_TARGET(name)                                                                      \
  static void fuzzTarget_##name(std::span<const uint8_t> data);                                \
  static const ::velmarond::fuzz::Registration fuzzRegistration_##name(#name, fuzzTarget_##name); \
  static void fuzzTarget_##name(std::span<const uint8_t> data)
