// The embedded user interface: a small single-page application compiled
// into the program.
#pragma once

#include <string_view>
#include <vector>

namespace velmarond {

struct UiFile {
  std::string_view path;  // below the "ui" mount
  std::string_view contentType;
  std::string_view content;
};

// The files, "index.html" (the page) among them.
const std::vector<UiFile>& uiFiles();

}  // namespace velmarond
