// The embedded user interface: the web console's files from ui/, compiled
// into the program by the build (cmake/embed_ui.cmake writes the table).
#pragma once

#include <string_view>
#include <vector>

namespace velmarond {

struct UiFile {
  std::string_view path;  // below the "ui" mount
  std::string_view contentType;
  std::string_view content;
};

// The files, "index.html" (the page) first.
const std::vector<UiFile>& uiFiles();

}  // namespace velmarond
