/*
 * Tests runCommandLine by feeding it word lists with string streams and a start handler that
 * records paths, then comparing the exact output, error text and status. Table-driven cases cover
 * help at three levels, versions, prefix and near-miss matching of sub-commands and options,
 * ambiguity, non-option words, and the operators on the confPath string option. Other tests check
 * the help-syntax text, wrapping to a terminal width, reading that width from COLUMNS, and the
 * helpers normalForm and damerauLevenshtein.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmarond {
namespace {

struct Outcome {
  std::string out;
  std::string err;
  // Stays -1 unless runCommandLine returns.
  int status = -1;
  std::vector<std::string> started;  // paths handed to the start handler
};

Outcome runWords(const std::vector<std::string>& words, int width = 80) {
  Outcome outcome;
  std::ostringstream out;
  std::ostringstream err;
  CommandLineHandlers handlers;
  // The handler only records the path, so each test can see whether start was reached and with
  // which confPath.
  handlers.start = [&](const std::string& path) { outcome.started.push_back(path); };
  outcome.status = runCommandLine(words, out, err, handlers, width);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

std::string describe(const std::vector<std::string>& words) {
  std::string line = "words:";
  // Brackets make empty words visible in a failure trace: {""} shows as "words: []".
  for (const std::string& w : words) line += " [" + w + "]";
  return line;
}

// start and version have no description, so their lines end in padding spaces after the name
// column.
const std::string kTopHelp =
    "Usage:\n"
    "  velmarond {SUBCMD}  [sub-command options & parameters]\n"
    "where {SUBCMD} is one of:\n"
    "  help     print comprehensive or per-cmd help\n"
    "  start    \n"
    "  version  \n"
    "\n"
    "velmarond {-h|--help} or with no args at all prints this message.\n"
    "velmarond --help-syntax prints the general syntax help of the option parser.\n"
    "Run \"velmarond {help SUBCMD|SUBCMD --help}\" to see help for just SUBCMD.\n"
    "Run \"velmarond help\" to get *comprehensive* help.\n";

const std::string kStartHelp =
    "Usage:\n"
    "  start [optional-params] \n"
    "Options:\n"
    "  -h, --help                                    print this help message\n"
    "  --help-syntax                                 advanced: prepend,plurals,..\n"
    "  -c=, --confPath=  string  \"global_conf.json\"  set confPath\n";

const std::string kVersionHelp =
    "Usage:\n"
    "  version [optional-params] \n"
    "Options:\n"
    "  -h, --help         print this help message\n"
    "  --help-syntax      advanced: prepend,plurals,..\n";

// The text ends at version's Options heading, because version has no options beyond help.
const std::string kComprehensiveHelp =
    "This is a multiple-dispatch command.  -h/--help/--help-syntax is available\n"
    "for top-level/all subcommands.  Usage is like:\n"
    "    velmarond {SUBCMD} [subcommand-opts & args]\n"
    "where subcommand syntaxes are as follows:\n"
    "\n"
    "  start [optional-params] \n"
    "  Options:\n"
    "      -c=, --confPath=  string  \"global_conf.json\"  set confPath\n"
    "\n"
    "  version [optional-params] \n"
    "  Options:\n";

std::string unknownCommand(const std::string& word, const std::string& suggestions) {
  // With no suggestions, the fixed "not similar" sentence is used. Otherwise the suggestions go
  // after a tab, in the order the caller gives.
  return "Unknown subcommand \"" + word + "\".  " +
         (suggestions.empty() ? "It is not similar to defined subcommands.\n\n"
                              : "Maybe you meant one of:\n\t" + suggestions + "\n\n") +
         "Run again with subcommand \"help\" to get detailed usage.\n";
}

// An empty word is a prefix of every sub-command, so it matches all three.
const std::string kAmbiguousEmptyCommand =
    "Ambiguous subcommand \"\" matches:\n"
    "  help\n"
    "  start\n"
    "  version\n"
    "Run with no-argument or \"help\" for more details.\n";

std::string unknownShort(const std::string& key) {
  return "Unknown short option: \"" + key + "\"\n\nRun with --help for full usage.\n";
}

struct TextCase {
  std::vector<std::string> words;
  std::string out;
  std::string err;
  int status;
};

TEST(CommandLine, WholeCommandLinesGiveTheirTextsAndStatus) {
  // Any -h or --help before a sub-command prints top help, and later words are ignored; even
  // "--help=no" and "-hx" do. "help" with one known sub-command, matched by prefix such as "st",
  // prints that command's help, but with extra words it prints comprehensive help. "--version"
  // answers "Unknown version" at any level, while the version sub-command prints 1.2.0.
  const std::vector<TextCase> cases = {
      // top-level help
      {{}, kTopHelp, "", 0},
      {{"-h"}, kTopHelp, "", 0},
      {{"--help"}, kTopHelp, "", 0},
      {{"-h", "start"}, kTopHelp, "", 0},
      {{"-hx"}, kTopHelp, "", 0},
      {{"--hElp_"}, kTopHelp, "", 0},
      {{"--help=no"}, kTopHelp, "", 0},
      {{"-", "-h"}, kTopHelp, "", 0},
      // sub-command help, three ways
      {{"help", "start"}, kStartHelp, "", 0},
      {{"help", "st"}, kStartHelp, "", 0},
      {{"start", "--help"}, kStartHelp, "", 0},
      {{"start", "-h"}, kStartHelp, "", 0},
      {{"h", "version"}, kVersionHelp, "", 0},
      {{"version", "--help"}, kVersionHelp, "", 0},
      {{"start", "-c", "a", "--he_lp"}, kStartHelp, "", 0},
      {{"start", "--help", "extra"}, kStartHelp, "", 0},
      // comprehensive help
      {{"help"}, kComprehensiveHelp, "", 0},
      {{"help", "help"}, kComprehensiveHelp, "", 0},
      {{"help", "start", "now"}, kComprehensiveHelp, "", 0},
      {{"he", "x", "y"}, kComprehensiveHelp, "", 0},
      // versions
      {{"version"}, "1.2.0\n", "", 0},
      {{"ver"}, "1.2.0\n", "", 0},
      {{"--version"}, "Unknown version\n", "", 0},
      {{"--vErsion"}, "Unknown version\n", "", 0},
      {{"start", "--version"}, "Unknown version\n", "", 0},
      {{"version", "--version"}, "Unknown version\n", "", 0},
      {{"start", "--ver-sion=1"}, "Unknown version\n", "", 0},
      // unmatched sub-commands
      {{"Start"}, "", unknownCommand("Start", "start"), 1},
      {{"strat"}, "", unknownCommand("strat", "start"), 1},
      {{"x"}, "", unknownCommand("x", ""), 1},
      {{"stlp"}, "", unknownCommand("stlp", "help start"), 1},
      {{"stap"}, "", unknownCommand("stap", "start help"), 1},
      {{"help", "xyz"}, "", unknownCommand("xyz", ""), 1},
      {{"help", "-h"}, "", unknownCommand("-h", ""), 1},
      {{"help", "--help"}, "", unknownCommand("--help", "help"), 1},
      {{"-"}, "", unknownCommand("-", ""), 1},
      {{"-", "start"}, "", unknownCommand("-", ""), 1},
      // behind "--" the word is shown in its normal form
      {{"--", "St_Art"}, "", unknownCommand("Start", "start"), 1},
      // ambiguous sub-commands
      {{""}, "", kAmbiguousEmptyCommand, 1},
      {{"help", ""}, "", kAmbiguousEmptyCommand, 1},
      {{"--", ""}, "", kAmbiguousEmptyCommand, 1},
      // ambiguous long options
      {{"--he"},
       "",
       "Ambiguous long option prefix \"he\" matches:\n  help\n  help-syntax \nRun with --help for more details.\n",
       1},
      {{"start", "--h"},
       "",
       "Ambiguous long option prefix \"h\" matches:\n  help\n  help-syntax \nRun with --help for more details.\n",
       1},
      {{"start", "--=x"},
       "",
       "Ambiguous long option prefix \"\" matches:\n  help\n  help-syntax\n  confPath \n"
       "Run with --help for more details.\n",
       1},
      // unmatched options
      {{"-x", "start"}, "", unknownShort("x"), 1},
      {{"-xh"}, "", unknownShort("x"), 1},
      {{"version", "-c", "x"}, "", unknownShort("c"), 1},
      {{"start", "-v"}, "", unknownShort("v"), 1},
      {{"--hepl"},
       "",
       "Unknown long option: \"hepl\"\n\nMaybe you meant one of:\n\thelp\n\nRun with --help for full usage.\n",
       1},
      {{"start", "--Conf-pth=x"},
       "",
       "Unknown long option: \"Conf-pth\"\n\nMaybe you meant one of:\n\tconfPath\n\n"
       "Run with --help for full usage.\n",
       1},
      {{"--confPath=x", "start"}, "", "Unknown long option: \"confPath\"\n\nRun with --help for full usage.\n", 1},
      {{"--Version"}, "", "Unknown long option: \"Version\"\n\nRun with --help for full usage.\n", 1},
      {{"version", "--version2"}, "", "Unknown long option: \"version2\"\n\nRun with --help for full usage.\n", 1},
      // non-option words below a sub-command
      {{"start", "extra"},
       "",
       "start does not expect non-option arguments at \"extra\".\nRun with --help for full usage.\n",
       1},
      {{"version", "extra"},
       "",
       "version does not expect non-option arguments at \"extra\".\nRun with --help for full usage.\n",
       1},
      {{"start", "extra", "--help"},
       "",
       "start does not expect non-option arguments at \"extra\".\nRun with --help for full usage.\n",
       1},
      {{"start", "--", "-c"},
       "",
       "start does not expect non-option arguments at \"-c\".\nRun with --help for full usage.\n",
       1},
      {{"start", "-"}, "", "start does not expect non-option arguments at \"-\".\nRun with --help for full usage.\n", 1},
      // operators the text option does not know
      {{"start", "--confPath-=x"}, "", "Bad operator (\"-=\") for strings, param confPath\n", 1},
      {{"start", "--conf_path*:x"}, "", "Bad operator (\"*:\") for strings, param conf_path\n", 1},
      {{"start", "-c-=x"}, "", "Bad operator (\"-=\") for strings, param c\n", 1},
      {{"start", "--confPath+:x"}, "", "Bad operator (\"+:\") for strings, param confPath\n", 1},
  };
  // Suggestions are ordered by edit distance. "stlp" is 2 from help and 3 from start, so help
  // comes first, while "stap" is 2 from start and 3 from help. The first letter is case-sensitive:
  // "--vErsion" matches but "--Version" does not, and "Start" is unknown.
  for (const TextCase& c : cases) {
    SCOPED_TRACE(describe(c.words));
    const Outcome got = runWords(c.words);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
    // No case in the table may reach start, including cases where start is named but then fails.
    EXPECT_TRUE(got.started.empty());
  }
}

struct StartCase {
  std::vector<std::string> words;
  std::string confPath;
};

TEST(CommandLine, StartReceivesTheConfigurationPath) {
  // "+=" and "&=" append to the current value and "^=" prepends, so "-c a --confPath^=pre/" gives
  // "pre/a" and "-c a -c+=b --c&=c" gives "abc". In "-c:=P" the operator is ":", leaving "=P".
  // "-ch" takes "h" as the value, not as help. A value that looks like an option is taken as it
  // stands.
  const std::vector<StartCase> cases = {
      {{"start"}, "global_conf.json"},
      {{"s"}, "global_conf.json"},
      {{"start", "--"}, "global_conf.json"},
      {{"start", "-c", "PATH"}, "PATH"},
      {{"st_art", "-c", "my.json"}, "my.json"},
      {{"start", "--confPath+=.bak"}, "global_conf.json.bak"},
      {{"start", "-c&=.x"}, "global_conf.json.x"},
      {{"start", "-c", "a", "--confPath^=pre/"}, "pre/a"},
      {{"start", "-c", "a", "-c", "b"}, "b"},
      {{"start", "-c", "a", "-c+=b", "--c&=c"}, "abc"},
      {{"start", "--confPath"}, ""},
      {{"start", "-c"}, ""},
      {{"start", "--conf_path=x.json"}, "x.json"},
      {{"start", "--conf-Path:x.json"}, "x.json"},
      {{"start", "--confpath", "x.json"}, "x.json"},
      {{"start", "--c=x.json"}, "x.json"},
      {{"start", "-cP"}, "P"},
      {{"start", "-c=P"}, "P"},
      {{"start", "-c:P"}, "P"},
      {{"start", "-c:=P"}, "=P"},
      {{"start", "-c/etc/a=b"}, "/etc/a=b"},
      {{"start", "-c", "-weird"}, "-weird"},
      {{"start", "--confPath", "--help"}, "--help"},
      {{"start", "--confPath=a=b:c"}, "a=b:c"},
      {{"start", "-ch"}, "h"},
      {{"--", "start", "-c", "x"}, "x"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(describe(c.words));
    const Outcome got = runWords(c.words);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    ASSERT_EQ(got.started.size(), 1u);
    EXPECT_EQ(got.started.front(), c.confPath);
  }
}

TEST(CommandLine, SyntaxSummaryIsTheSameAtEveryLevel) {
  const Outcome top = runWords({"--help-syntax"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  // The output must be over 2000 characters, have lines no wider than 80, and include the
  // "--confPath+=.bak" example, so a shortened text fails.
  EXPECT_GT(top.out.size(), 2000u);
  EXPECT_NE(top.out.find("--confPath+=.bak"), std::string::npos);
  std::istringstream lines(top.out);
  for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 80u) << l;
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"--help-s"}, {"start", "--help_syntax"}, {"version", "--helpS", "extra"}, {"-", "--help-syntax"}}) {
    const Outcome got = runWords(words);
    EXPECT_EQ(got.out, top.out);
    EXPECT_EQ(got.status, 0);
  }
}

TEST(CommandLine, LastColumnWrapsToTheTerminalWidth) {
  const std::string head =
      "Usage:\n"
      "  velmarond {SUBCMD}  [sub-command options & parameters]\n"
      "where {SUBCMD} is one of:\n";
  // tail is the unchanged rest of the top help, from the start line on.
  const std::string tail = kTopHelp.substr(kTopHelp.find("  start    \n"));
  // At width 30 the 11-character name column leaves 19, which fits "print comprehensive" exactly.
  EXPECT_EQ(runWords({}, 30).out, head +
                                      "  help     print comprehensive\n"
                                      "           or per-cmd help\n" +
                                      tail);
  // the last column never gets narrower than 16 characters
  EXPECT_EQ(runWords({}, 20).out, head +
                                      "  help     print\n"
                                      "           comprehensive or\n"
                                      "           per-cmd help\n" +
                                      tail);
  // A wide terminal gives the same text as the default width 80.
  EXPECT_EQ(runWords({"-h"}, 200).out, kTopHelp);
}

TEST(CommandLine, TerminalWidthComesFromColumns) {
  const char* saved = std::getenv("COLUMNS");
  // The test saves COLUMNS and restores it at the end, so it does not leak into other tests.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("COLUMNS");
  EXPECT_EQ(terminalWidthFromEnv(), 80);
  ::setenv("COLUMNS", "132", 1);
  EXPECT_EQ(terminalWidthFromEnv(), 132);
  // Empty, zero, non-numeric, trailing-garbage and negative values each fall back to 80.
  for (const char* bad : {"", "0", "wide", "12x", "-5"}) {
    ::setenv("COLUMNS", bad, 1);
    EXPECT_EQ(terminalWidthFromEnv(), 80) << bad;
  }
  if (before) {
    ::setenv("COLUMNS", before->c_str(), 1);
  } else {
    ::unsetenv("COLUMNS");
  }
}

TEST(CommandLine, NamesCompareByNormalForm) {
  EXPECT_EQ(normalForm("conf_path"), "confpath");
  EXPECT_EQ(normalForm("conf-Path"), "confpath");
  // The first character keeps its case, and only the characters after it are lowered. So
  // "ConfPath" and "confpath" differ.
  EXPECT_EQ(normalForm("ConfPath"), "Confpath");
  // A leading underscore is kept as the first character, while a later '-' is dropped: "_A-B"
  // becomes "_ab".
  EXPECT_EQ(normalForm("_A-B"), "_ab");
  EXPECT_EQ(normalForm(""), "");
}

TEST(CommandLine, EditDistanceCountsNeighbourSwapsAsOne) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t distance;
  };
  // Swapping two neighbours counts as one edit, so "hepl" to "help" is 1, where plain Levenshtein
  // would give 2.
  for (const Case& c : {Case{"strat", "start", 1}, Case{"", "abc", 3}, Case{"kitten", "sitting", 3},
                        Case{"help", "help", 0}, Case{"hepl", "help", 1}, Case{"ab", "ba", 1}}) {
    EXPECT_EQ(damerauLevenshtein(c.a, c.b), c.distance) << c.a << " " << c.b;
    // Each pair is also checked reversed, so the distance must not depend on argument order.
    EXPECT_EQ(damerauLevenshtein(c.b, c.a), c.distance) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace velmarond
