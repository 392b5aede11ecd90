// The command line: sub-commands `help`, `start` and `version`, their options,
// every help text and every error text.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velmarond {

struct CommandLineHandlers {
  // Runs the gateway; in the real program it never returns.
  std::function<void(const std::string& confPath)> start;
};

// Reads the words of the command line (argv[1..]) and does what they ask:
// help texts and the version go to `out`, error texts to `err`. Returns the
// exit status: 0 after help or version (and after `start` if its handler
// returns), 1 after an error.
int runCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const CommandLineHandlers& handlers, int terminalWidth);

// The terminal width for help tables: COLUMNS when it holds a positive
// number, else 80.
int terminalWidthFromEnv();

// A name as the command line compares it: the first character unchanged, the
// rest in lower case without "_" and "-".
std::string normalForm(std::string_view name);

// Edit distance where insertion, deletion, substitution and the swap of two
// neighbouring characters each cost 1.
std::size_t damerauLevenshtein(std::string_view a, std::string_view b);

}  // namespace velmarond
