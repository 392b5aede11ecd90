/*
 * Gives the version text that the build defines, as a string view.
 */
#include "version.hpp"

namespace velmarond {

std::string_view versionText() { return VELMAROND_VERSION; }

}  // namespace velmarond
