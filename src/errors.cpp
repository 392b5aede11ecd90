#include "errors.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace velmarond {

namespace {

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                             std::free);
  std::string name = (status == 0 && out) ? std::string(out.get()) : std::string(mangled);
  // Drop template arguments and namespaces: "a::b::FooError" -> "FooError".
  if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace

std::string errorTypeName(const std::exception& e) { return demangle(typeid(e).name()); }

std::string errorMessage(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string errorTypeName(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return errorTypeName(ex);
  } catch (...) {
    auto* t = abi::__cxa_current_exception_type();
    return t ? demangle(t->name()) : std::string("unknown");
  }
}

std::string describeError(const std::exception_ptr& e) { return errorMessage(e) + " [" + errorTypeName(e) + "]"; }

namespace {

// strerror_r comes in two forms: the GNU one gives the text, the POSIX one
// fills the buffer and gives a status.
[[maybe_unused]] const char* strerrorResult(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerrorResult(int status, const char* buf) { return status == 0 ? buf : nullptr; }

}  // namespace

std::string errnoText(int err) {
  char buf[256];
  buf[0] = '\0';
  const char* text = strerrorResult(strerror_r(err, buf, sizeof buf), buf);
  return text && *text ? std::string(text) : "error " + std::to_string(err);
}

void reportUnhandledAndExit(const std::exception_ptr& e) {
  std::string line = "Error: unhandled exception: " + describeError(e) + "\n";
  std::fflush(stdout);
  // One write, so that the line reaches the terminal whole even while other
  // threads are logging.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::_Exit(1);
}

}  // namespace velmarond
