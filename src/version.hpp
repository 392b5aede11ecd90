// The program's version: the CMake project version, handed to the code at
// build time, so that `version` and /health always say the same.
#pragma once

#include <string_view>

namespace velmarond {

std::string_view versionText();

}  // namespace velmarond
