/*
 * Splits a URL path into the non-empty segments by which the router's tree is built and searched.
 */
#include "tanvexo/router.hpp"

namespace velmarond {

std::vector<std::string> normalizedSplit(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    // Empty pieces from leading, trailing or doubled slashes are skipped here.
    if (slash > start) segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

}  // namespace velmarond
