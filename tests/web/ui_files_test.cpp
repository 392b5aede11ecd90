/*
 * Checks that the embedded table of console files matches the ui/ folder of the source tree. Every
 * regular file there must appear under its relative path with identical bytes and the content type
 * for its extension, the table must hold no other entries, and index.html must be first.
 */
#include "web/ui_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace velmarond {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact, with no newline translation, so they can be compared with the
// embedded content.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The table holds every file of ui/ byte for byte, the page first, each with
// the content type of its kind.
TEST(UiFiles, EmbedEveryFileOfTheConsoleFolderUnchanged) {
  const fs::path dir = fs::path(VELMAROND_SOURCE_DIR) / "ui";
  const std::map<std::string, std::string> types = {
      {".html", "text/html"}, {".js", "application/javascript"}, {".css", "text/css"}, {".txt", "text/plain"}};
  std::map<std::string, const UiFile*> table;
  for (const UiFile& f : uiFiles()) table[std::string(f.path)] = &f;
  ASSERT_FALSE(uiFiles().empty());
  EXPECT_EQ(uiFiles().front().path, "index.html");

  size_t onDisk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++onDisk;
    const std::string rel = fs::relative(entry.path(), dir).generic_string();
    auto it = table.find(rel);
    ASSERT_NE(it, table.end()) << rel;
    EXPECT_EQ(it->second->content, readFile(entry.path())) << rel;
    // types.at throws for an extension that is not in the map, so a new kind of file in ui/ fails
    // the test until its type is listed.
    EXPECT_EQ(it->second->contentType, types.at(entry.path().extension().string())) << rel;
  }
  // Every file on disk has already been found in the table, so equal counts mean the table holds
  // nothing else.
  EXPECT_EQ(onDisk, table.size());
}

}  // namespace
}  // namespace velmarond
