/*
 * Tries each candidate library name in turn and resolves entry points from what loaded; any
 * failure flushes standard output, reports on standard error and ends the process at once with
 * status 1.
 */
#include "dynlib.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "log.hpp"

namespace velmarond {

void* loadLibraryOrExit(std::initializer_list<const char*> names, const std::string& shownName) {
  for (const char* name : names)
    if (void* lib = dlopen(name, RTLD_NOW | RTLD_GLOBAL)) return lib;
  std::fflush(stdout);
  errLine("could not load: " + shownName);
  errLine("(LD_DEBUG=libs shows where the library was looked for)");
  std::_Exit(1);
}

void* importOrExit(void* library, const char* symbol) {
  if (void* p = dlsym(library, symbol)) return p;
  std::fflush(stdout);
  errLine(std::string("could not import: ") + symbol);
  std::_Exit(1);
}

}  // namespace velmarond
