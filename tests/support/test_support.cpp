/*
 * Implements the shared test helpers: temporary directories, whole-file reads and writes,
 * descriptor counts, and clearing the process-wide stop flag.
 */
#include "support/test_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "async/event_loop.hpp"
#include "stop_request.hpp"

namespace velmarond::testing {

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmarond-test-XXXXXX";
  // mkdtemp fills in the XXXXXX within the string's own buffer, so tmpl becomes the path of the
  // created directory.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

size_t openDescriptors() {
  size_t n = 0;
  // The iterator's own descriptor on /proc/self/fd is counted too, equally on every call, so it
  // cancels out when two counts are compared.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

void clearStopRequest() { detail::stopRequested.store(false, std::memory_order_release); }

}  // namespace velmarond::testing
