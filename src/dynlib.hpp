// Loading of run-time libraries at start: a library or entry point that
// cannot be loaded ends the process with status 1.
#pragma once

#include <initializer_list>
#include <string>

namespace velmarond {

// Opens the first of names that loads (immediate binding). When none loads,
// writes "could not load: <shownName>" and a hint line to standard error and
// ends the process with status 1.
void* loadLibraryOrExit(std::initializer_list<const char*> names, const std::string& shownName);

// Resolves an entry point of a loaded library; when it is missing, writes
// "could not import: <symbol>" to standard error and ends the process with
// status 1.
void* importOrExit(void* library, const char* symbol);

}  // namespace velmarond
