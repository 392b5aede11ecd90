/*
 * Keeps the registry that FUZZ_TARGET's static registrations fill, and turns a failed FUZZ_CHECK
 * into a PropertyFailure naming the file, line and condition.
 */
#include "fuzz_target.hpp"

namespace velmarond::fuzz {

std::vector<Target>& targets() {
  static std::vector<Target> all;
  return all;
}

void propertyFailed(const char* condition, const char* file, int line, const std::string& detail) {
  throw PropertyFailure(std::string(file) + ":" + std::to_string(line) + ": property failed: " + condition +
                        (detail.empty() ? "" : " (" + detail + ")"));
}

}  // namespace velmarond::fuzz
