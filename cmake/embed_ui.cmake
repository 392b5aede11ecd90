# Writes the C++ table of the console's files (the "ui" mount) from the files
# of one folder, so the console stays ordinary HTML, CSS and JavaScript.
# Run as: cmake -DUI_DIR=<folder> -DOUT=<file.cpp> -P embed_ui.cmake
cmake_minimum_required(VERSION 3.20)

# The content type of each file kind served; a file of another kind stops the
# build rather than reach browsers with a wrong type.
set(UI_TYPE_html "text/html")
set(UI_TYPE_js "application/javascript")
set(UI_TYPE_css "text/css")
set(UI_TYPE_json "application/json")
set(UI_TYPE_txt "text/plain")
set(UI_TYPE_svg "image/svg+xml")
set(UI_TYPE_png "image/png")

file(GLOB_RECURSE files RELATIVE ${UI_DIR} ${UI_DIR}/*)
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "${UI_DIR} has no index.html")
endif()
# The page first: it is the answer for every path that names no file.
list(REMOVE_ITEM files "index.html")
list(PREPEND files "index.html")

set(arrays "")
set(rows "")
set(total 0)
set(n 0)
foreach(rel ${files})
  string(REGEX MATCH "[^.]+$" ext "${rel}")
  if(NOT DEFINED UI_TYPE_${ext})
    message(FATAL_ERROR "no content type for ${UI_DIR}/${rel}")
  endif()
  file(READ ${UI_DIR}/${rel} hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  math(EXPR total "${total} + ${size}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "// ${rel}\nconstexpr unsigned char kFile${n}[] = {\n${bytes}0};\n")
  string(APPEND rows "      {\"${rel}\", \"${UI_TYPE_${ext}}\", std::string_view(reinterpret_cast<const char*>(kFile${n}), ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()

set(text "// Generated from ${UI_DIR} by cmake/embed_ui.cmake; edit the files there.
#include \"web/ui_files.hpp\"

namespace velmarond {

namespace {

${arrays}
}  // namespace

const std::vector<UiFile>& uiFiles() {
  static const std::vector<UiFile> files = {
${rows}  };
  return files;
}

}  // namespace velmarond
")
# Rewriting an unchanged table would rebuild the library for nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
# The board's flash is small and the console loads over slow links.
set(UI_MAX_BYTES 200000)
if(total GREATER UI_MAX_BYTES)
  message(FATAL_ERROR "the console's files take ${total} bytes, more than ${UI_MAX_BYTES}")
endif()
