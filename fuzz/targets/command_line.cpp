// The command line: the input split into words at NUL bytes (its first byte
// the terminal width); every word list ends in a help text, the version, the
// start handler or an error, with status 0 or 1.
#include <sstream>

#include "cli.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"

using namespace velmarond;

FUZZ_TARGET(command_line) {
  fuzz::ByteReader in(data);
  const int width = in.byte();
  const std::vector<uint8_t> rest = in.rest();
  std::vector<std::string> words;
  std::string word;
  for (uint8_t b : rest) {
    if (b == 0) {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(static_cast<char>(b));
    }
  }
  if (!rest.empty()) words.push_back(std::move(word));
  std::ostringstream out, err;
  int starts = 0;
  CommandLineHandlers handlers{[&](const std::string&) { ++starts; }};
  const int status = runCommandLine(words, out, err, handlers, width);
  FUZZ_CHECK(status == 0 || status == 1, std::to_string(status));
  FUZZ_CHECK(starts <= 1, "");
  FUZZ_CHECK(status == 0 || !err.str().empty(), "an error without a message");
}
