/*
 * Reads the program's command line and either prints help, the version or an error, or hands a
 * configuration path to the start handler. A CommandLine walks the words once: it resolves
 * sub-command names by loose prefix matching on their normal form, then passes the top-level words
 * and the sub-command's words through parseLevel. Every printing path writes, flushes and throws
 * Finished, so the first help or error ends the run. runCommandLine turns that throw into an exit
 * status. The only option value kept is confPath, which starts as the default and is threaded by
 * reference through the option readers.
 */
#include "cli.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "version.hpp"

namespace velmarond {
namespace {

constexpr std::string_view kProgram = "velmarond";
// The starting value of confPath, and the default shown in help tables.
constexpr std::string_view kDefaultConfPath = "global_conf.json";
// The narrowest width a table's wrapped last column gets, even when the terminal leaves less room.
constexpr std::size_t kMinLastColumn = 16;

// Thrown to leave the command line with an exit status once a help text, the
// version or an error text has been written.
struct Finished {
  // 0 after help or version text on the output stream, 1 after an error text on the error stream.
  int status;
};

// The values are indices into commandNames(), so the two must keep the same order.
enum Command : std::size_t { cmdHelp = 0, cmdStart = 1, cmdVersion = 2 };

const std::vector<std::string>& commandNames() {
  static const std::vector<std::string> names = {"help", "start", "version"};
  return names;
}

enum class Option { help, helpSyntax, confPath };

// The options one parsing level accepts. longNames and longOptions are parallel: the index that
// resolve finds in the names picks the option.
struct Level {
  bool top;                 // the words before the sub-command
  Command command;          // when not top
  std::vector<std::string> longNames;
  std::vector<Option> longOptions;
};

// The top level knows only the help options; its command field is not read because top is true.
Level topLevel() { return {true, cmdHelp, {"help", "help-syntax"}, {Option::help, Option::helpSyntax}}; }

// Only start adds confPath; help and version accept just the help options.
Level commandLevel(Command command) {
  Level level{false, command, {"help", "help-syntax"}, {Option::help, Option::helpSyntax}};
  if (command == cmdStart) {
    level.longNames.push_back("confPath");
    level.longOptions.push_back(Option::confPath);
  }
  return level;
}

struct Resolution {
  enum Kind { resolved, ambiguous, unmatched } kind = unmatched;
  std::size_t index = 0;
  std::vector<std::size_t> matches;  // every name the word begins, when ambiguous
};

// An exact match on normal forms wins at once, even when the word also begins other names.
// Otherwise a word that begins one name resolves to it and one that begins several is ambiguous.
// Against help, start and version, "s" resolves to start, while "Start" matches nothing because
// the first character is compared exactly. An empty word begins every name and is ambiguous.
Resolution resolve(std::string_view word, const std::vector<std::string>& names) {
  const std::string key = normalForm(word);
  Resolution result;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name = normalForm(names[i]);
    if (name == key) {
      result.kind = Resolution::resolved;
      result.index = i;
      result.matches.clear();
      return result;
    }
    if (name.starts_with(key)) result.matches.push_back(i);
  }
  if (result.matches.size() == 1) {
    result.kind = Resolution::resolved;
    result.index = result.matches.front();
  } else if (result.matches.size() > 1) {
    result.kind = Resolution::ambiguous;
  }
  return result;
}

// Names close to an unknown word: those within distance 0, then 1, 2 and 3,
// until three or more are found.
std::vector<std::string> suggestionsFor(std::string_view word, const std::vector<std::string>& names,
                                        bool compareNormalForms) {
  // Distances are computed once. Each pass then adds every name not yet listed within the pass's
  // bound, so a pass may push the result past three. Commands are compared as typed and options by
  // normal form. "strat" lies 1 from "start" (one swap of adjacent letters), so it yields just
  // start.
  std::vector<std::size_t> distances;
  for (const std::string& name : names) {
    distances.push_back(compareNormalForms ? damerauLevenshtein(normalForm(word), normalForm(name))
                                           : damerauLevenshtein(word, name));
  }
  std::vector<bool> listed(names.size(), false);
  std::vector<std::string> result;
  for (std::size_t d = 0; d <= 3 && result.size() < 3; ++d) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!listed[i] && distances[i] <= d) {
        listed[i] = true;
        result.push_back(names[i]);
      }
    }
  }
  return result;
}

// The characters that may sit just before "=" or ":" and form an operator. "=" and ":" are not
// among them. updateConfPath accepts only a few of the resulting operators.
bool isOperatorChar(char c) {
  return std::string_view("#$%&*+,-./<>?@^|~").find(c) != std::string_view::npos;
}

// A default value as help tables show it: in double quotes, with backslash
// escapes for quotes, backslashes and control characters.
std::string quoted(std::string_view text) {
  std::string result = "\"";
  for (char c : text) {
    // Compared unsigned, so bytes of 0x80 and above fall through to the last branch and are copied
    // unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      result += '\\';
      result += c;
    } else if (c == '\n') {
      result += "\\n";
    } else if (c == '\t') {
      result += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", byte);
      result += buf;
    } else {
      result += c;
    }
  }
  return result + "\"";
}

// Splits a cell into lines of at most `width` characters, breaking between
// words and, for a word longer than a line, inside it.
std::vector<std::string> wrapCell(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  // Words are split on single blanks. The empty words that runs of blanks produce are skipped.
  // "print this help message" at width 16 gives "print this help" (15) and "message".
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    if (!line.empty() && line.size() + 1 + word.size() <= width) {
      line += ' ';
      line += word;
      continue;
    }
    if (!line.empty()) lines.push_back(line);
    // A word longer than a line is cut into width-sized pieces, and its remainder starts the next
    // line.
    while (word.size() > width) {
      lines.emplace_back(word.substr(0, width));
      word.remove_prefix(width);
    }
    line = std::string(word);
  }
  // Empty text still yields one empty line, so every table row ends with a newline.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

// A help table: every column but the last padded to its widest cell plus two
// blanks, the last wrapped to the rest of the terminal width (at least 16).
std::string formatTable(const std::vector<std::vector<std::string>>& rows, std::size_t indent,
                        int terminalWidth) {
  if (rows.empty()) return {};
  // Every row must have as many cells as the first.
  const std::size_t columns = rows.front().size();
  std::vector<std::size_t> widths(columns - 1, 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c + 1 < columns; ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::size_t lastStart = indent;
  for (std::size_t& w : widths) {
    // In topHelp (indent 2, widest name "version" = 7) the name column becomes 9, so lastStart is
    // 11. At 80 columns the description wraps at 69.
    w += 2;
    lastStart += w;
  }
  const std::size_t total = terminalWidth > 0 ? static_cast<std::size_t>(terminalWidth) : 0;
  const std::size_t lastWidth = std::max(kMinLastColumn, total > lastStart ? total - lastStart : 0);

  std::string text;
  for (const auto& row : rows) {
    text.append(indent, ' ');
    for (std::size_t c = 0; c + 1 < columns; ++c) {
      text += row[c];
      text.append(widths[c] - row[c].size(), ' ');
    }
    const std::vector<std::string> lines = wrapCell(row.back(), lastWidth);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Continuation lines start under the last column.
      if (i > 0) text.append(lastStart, ' ');
      text += lines[i];
      text += '\n';
    }
  }
  return text;
}

// Four cells per row: option names, value type, default and description. The comprehensive help
// leaves the help rows out.
std::vector<std::vector<std::string>> optionRows(Command command, bool withHelpRows) {
  std::vector<std::vector<std::string>> rows;
  if (withHelpRows) {
    rows.push_back({"-h, --help", "", "", "print this help message"});
    rows.push_back({"--help-syntax", "", "", "advanced: prepend,plurals,.."});
  }
  if (command == cmdStart) {
    rows.push_back({"-c=, --confPath=", "string", quoted(kDefaultConfPath), "set confPath"});
  }
  return rows;
}

std::string topHelp(int width) {
  std::string text = "Usage:\n";
  text += "  " + std::string(kProgram) + " {SUBCMD}  [sub-command options & parameters]\n";
  text += "where {SUBCMD} is one of:\n";
  text += formatTable({{"help", "print comprehensive or per-cmd help"}, {"start", ""}, {"version", ""}}, 2,
                      width);
  text += "\n";
  text += std::string(kProgram) + " {-h|--help} or with no args at all prints this message.\n";
  text += std::string(kProgram) + " --help-syntax prints the general syntax help of the option parser.\n";
  text += "Run \"" + std::string(kProgram) + " {help SUBCMD|SUBCMD --help}\" to see help for just SUBCMD.\n";
  text += "Run \"" + std::string(kProgram) + " help\" to get *comprehensive* help.\n";
  return text;
}

std::string commandHelp(Command command, int width) {
  // Indexing commandNames() by the enum relies on the two sharing one order.
  return "Usage:\n  " + commandNames()[command] + " [optional-params] \nOptions:\n" +
         formatTable(optionRows(command, true), 2, width);
}

std::string comprehensiveHelp(int width) {
  std::string text =
      "This is a multiple-dispatch command.  -h/--help/--help-syntax is available\n"
      "for top-level/all subcommands.  Usage is like:\n"
      "    " + std::string(kProgram) + " {SUBCMD} [subcommand-opts & args]\n"
      "where subcommand syntaxes are as follows:\n"
      "\n";
  // The version section has no option rows, so its table is empty and only the heading is printed.
  for (Command command : {cmdStart, cmdVersion}) {
    if (command != cmdStart) text += "\n";
    text += "  " + commandNames()[command] + " [optional-params] \n  Options:\n";
    text += formatTable(optionRows(command, false), 6, width);
  }
  return text;
}

// Printed verbatim by helpOption when --help-syntax is read.
constexpr std::string_view kSyntaxSummary =
    R"(How options are written

Each sub-command has its own options; options given before the sub-command
belong to the top level, which knows only the help options.

Long options begin with "--" and may be shortened to any beginning that names
a single option, so "--c" will do for "--confPath". The value of a long option
follows "=" or ":" in the same word, or is the next word:
    --confPath=my.json   --confPath:my.json   --confPath my.json
When a long option that wants a value ends the command line, its value is
empty.

Names are compared loosely: the first character must match exactly, after it
upper and lower case are the same and "_" and "-" are skipped. Thus
--conf_path, --conf-Path and --confpath all mean --confPath, while --ConfPath
means nothing. Sub-command names are matched the same way, prefixes included.

Short options are one character after a single "-". Several short options
without values may share one dash: "-ab" is "-a -b". An option that wants a
value takes the rest of its word, after an optional "=" or ":", or else the
next word:
    -cmy.json   -c=my.json   -c:my.json   -c my.json

Flags are options without a value; naming one switches it on. Where a flag is
given a value, the words true, yes, on, y, t and 1 switch it on and false, no,
off, n, f and 0 switch it off, for instance --flag=off.

A value may itself begin with "-": the word after an option that wants a value
is always that value, so negative numbers need nothing special:
    --offset -5   -o -5   --offset=-5

The word "--" ends the options; every word after it is an ordinary argument
even when it begins with "-". A lone "-" is an ordinary argument as well.

An option may be given more than once; each use starts from the value that
the previous one left (or from the default). Placing an operator just before
the "=" or ":" changes the value instead of replacing it:
    text values:  += or &= appends, ^= puts the text in front
                  --confPath+=.bak  turns global_conf.json into
                  global_conf.json.bak
    list values:  += or &= adds an element at the end, ^= adds one at the
                  front, -= removes every element equal to the value
An operator that the type of the option does not know is an error.

Options are read from left to right and each takes effect when it is read,
so a help option prints its help at once and the words after it are not
looked at. A misspelt name or sub-command is answered with the closest names
the program knows.

Help: -h or --help prints the help of its level and --help-syntax prints
this text, before or after the sub-command. The options of a sub-command
come after its name:
    velmarond start -c my.json
)";

class CommandLine {
 public:
  CommandLine(std::ostream& out, std::ostream& err, int width) : out_(out), err_(err), width_(width) {}

  int run(const std::vector<std::string>& args, const CommandLineHandlers& handlers) {
    const auto& names = commandNames();
    // With no words at all, the top-level help is printed.
    if (args.empty()) succeed(topHelp(width_));

    const std::string& first = args.front();
    const Resolution firstResolved = resolve(first, names);
    // A first word that is neither an option nor a prefix of a command fails here, before any
    // option is read. An empty first word is caught by the ambiguity check below.
    if (!first.empty() && first.front() != '-' && firstResolved.kind == Resolution::unmatched) {
      unknownCommand(first, first);
    }
    if (firstResolved.kind == Resolution::ambiguous) ambiguousCommand(first, firstResolved.matches);
    // Exactly two words beginning with help name a sub-command whose help is wanted. "help st"
    // prints start's help, and "help help" prints the comprehensive help.
    if (args.size() == 2 && firstResolved.kind == Resolution::resolved && firstResolved.index == cmdHelp) {
      const Resolution second = resolve(args[1], names);
      if (second.kind == Resolution::resolved) succeed(helpOf(static_cast<Command>(second.index)));
      if (second.kind == Resolution::ambiguous) ambiguousCommand(args[1], second.matches);
      unknownCommand(args[1], args[1]);
    }

    std::string confPath(kDefaultConfPath);
    // The handed words begin with the sub-command word, so the sub-command level is parsed from
    // index 1.
    const std::vector<std::string> handed = parseLevel(topLevel(), args, 0, confPath);
    // For example, a lone "--" leaves nothing to hand on.
    if (handed.empty()) succeed(topHelp(width_));
    const Resolution chosen = resolve(handed.front(), names);
    if (chosen.kind == Resolution::ambiguous) ambiguousCommand(handed.front(), chosen.matches);
    // Reached by a word that is not a command after "--". The message shows the word in normal
    // form, while the suggestions use it as typed.
    if (chosen.kind == Resolution::unmatched) unknownCommand(normalForm(handed.front()), handed.front());

    const auto command = static_cast<Command>(chosen.index);
    if (command == cmdHelp) succeed(comprehensiveHelp(width_));
    // The sub-command's options are read before version prints, so "version --help" prints help
    // instead.
    parseLevel(commandLevel(command), handed, 1, confPath);
    if (command == cmdVersion) succeed(std::string(versionText()) + "\n");
    // start returns 0 after the handler, or at once when no handler is set.
    if (handlers.start) handlers.start(confPath);
    return 0;
  }

 private:
  // Flushed before the throw, so the text is out even when the caller ends the process right away.
  [[noreturn]] void succeed(const std::string& text) {
    out_ << text;
    out_.flush();
    throw Finished{0};
  }

  [[noreturn]] void fail(const std::string& text) {
    err_ << text;
    err_.flush();
    throw Finished{1};
  }

  std::string helpOf(Command command) const {
    return command == cmdHelp ? comprehensiveHelp(width_) : commandHelp(command, width_);
  }

  // Reads the option words of one level from `from` on; returns the
  // non-option words that the top level hands on to its sub-command.
  std::vector<std::string> parseLevel(const Level& level, const std::vector<std::string>& words,
                                      std::size_t from, std::string& confPath) {
    std::vector<std::string> handed;
    bool optionsEnded = false;
    // Words are read left to right. An option reader may advance i past a value word it consumes.
    for (std::size_t i = from; i < words.size(); ++i) {
      const std::string& word = words[i];
      if (!optionsEnded && word == "--") {
        optionsEnded = true;
      } else if (!optionsEnded && word.size() > 1 && word[0] == '-' && word[1] == '-') {
        longOption(level, words, i, confPath);
      } else if (!optionsEnded && word.size() > 1 && word[0] == '-') {
        shortOptions(level, words, i, confPath);
      } else if (!level.top) {
        fail(commandNames()[level.command] + " does not expect non-option arguments at \"" + word +
             "\".\nRun with --help for full usage.\n");
      } else if (resolve(word, commandNames()).kind == Resolution::resolved) {
        handed.insert(handed.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
        break;
      } else {
        handed.push_back(word);
      }
    }
    return handed;
  }

  void longOption(const Level& level, const std::vector<std::string>& words, std::size_t& i,
                  std::string& confPath) {
    const std::string_view body = std::string_view(words[i]).substr(2);
    // The value starts after the first ":" or "=". Operator characters just before it are peeled
    // off the key into op. For "--confPath+=.bak", the key is "confPath", op is "+=" and the value
    // is ".bak".
    const std::size_t sep = body.find_first_of(":=");
    std::string key(body);
    std::string op;
    std::string value;
    if (sep != std::string_view::npos) {
      std::size_t keyEnd = sep;
      while (keyEnd > 0 && isOperatorChar(body[keyEnd - 1])) --keyEnd;
      key = body.substr(0, keyEnd);
      op = body.substr(keyEnd, sep + 1 - keyEnd);
      value = body.substr(sep + 1);
    }

    const Resolution found = resolve(key, level.longNames);
    if (found.kind == Resolution::ambiguous) {
      std::string text = "Ambiguous long option prefix \"" + key + "\" matches:\n";
      for (std::size_t m : found.matches) text += "  " + level.longNames[m] + "\n";
      // Adds a blank before the list's final newline, after the last name listed.
      text.insert(text.size() - 1, " ");
      fail(text + "Run with --help for more details.\n");
    }
    if (found.kind == Resolution::unmatched) {
      // An unknown long option whose normal form is "version" prints "Unknown version" with status
      // 0 instead of failing.
      if (normalForm(key) == "version") succeed("Unknown version\n");
      unknownOption("long", key, suggestionsFor(key, level.longNames, true));
    }
    const Option option = level.longOptions[found.index];
    // Any resolved option other than confPath is a help option, and helpOption never returns.
    if (option != Option::confPath) helpOption(level, option);
    // Without a separator the next word is the value, whatever it begins with. At the end of the
    // words the value is empty.
    if (sep == std::string_view::npos) value = i + 1 < words.size() ? words[++i] : std::string();
    updateConfPath(confPath, op, key, value);
  }

  void shortOptions(const Level& level, const std::vector<std::string>& words, std::size_t& i,
                    std::string& confPath) {
    const std::string& word = words[i];
    // Only the first character after the dash is examined, because the body returns after it. "h"
    // prints help at any level, and anything but "c" at the start level fails.
    for (std::size_t j = 1; j < word.size(); ++j) {
      const std::string key(1, word[j]);
      if (word[j] == 'h') helpOption(level, Option::help);
      if (word[j] != 'c' || level.top || level.command != cmdStart) unknownOption("short", key, {});

      const std::string_view rest = std::string_view(word).substr(j + 1);
      std::string op;
      std::string value;
      if (rest.empty()) {
        value = i + 1 < words.size() ? words[++i] : std::string();
      } else {
        // Leading operator characters count as op only when ":" or "=" follows them. "-c+=.bak"
        // gives op "+=" and value ".bak". "-c./x" has no separator after "./", so the whole rest
        // "./x" is the value.
        std::size_t opEnd = 0;
        while (opEnd < rest.size() && isOperatorChar(rest[opEnd])) ++opEnd;
        if (opEnd < rest.size() && (rest[opEnd] == ':' || rest[opEnd] == '=')) {
          op = rest.substr(0, opEnd + 1);
          value = rest.substr(opEnd + 1);
        } else {
          value = rest;
        }
      }
      updateConfPath(confPath, op, key, value);
      return;
    }
  }

  [[noreturn]] void helpOption(const Level& level, Option option) {
    if (option == Option::helpSyntax) succeed(std::string(kSyntaxSummary));
    succeed(level.top ? topHelp(width_) : commandHelp(level.command, width_));
  }

  void updateConfPath(std::string& confPath, const std::string& op, const std::string& key,
                      const std::string& value) {
    // op keeps its separator character. Only these spellings are known: "+:" or "-=" fail with
    // status 1. Appending ".bak" to the default gives "global_conf.json.bak".
    if (op.empty() || op == "=" || op == ":") {
      confPath = value;
    } else if (op == "+=" || op == "&=") {
      confPath += value;
    } else if (op == "^=") {
      confPath = value + confPath;
    } else {
      fail("Bad operator (\"" + op + "\") for strings, param " + key + "\n");
    }
  }

  [[noreturn]] void unknownCommand(const std::string& shown, const std::string& typed) {
    std::string text = "Unknown subcommand \"" + shown + "\".  ";
    const std::vector<std::string> close = suggestionsFor(typed, commandNames(), false);
    if (close.empty()) {
      text += "It is not similar to defined subcommands.\n\n";
    } else {
      text += "Maybe you meant one of:\n\t" + joined(close) + "\n\n";
    }
    fail(text + "Run again with subcommand \"help\" to get detailed usage.\n");
  }

  [[noreturn]] void ambiguousCommand(const std::string& word, const std::vector<std::size_t>& matches) {
    std::string text = "Ambiguous subcommand \"" + word + "\" matches:\n";
    for (std::size_t m : matches) text += "  " + commandNames()[m] + "\n";
    fail(text + "Run with no-argument or \"help\" for more details.\n");
  }

  [[noreturn]] void unknownOption(const std::string& kind, const std::string& key,
                                  const std::vector<std::string>& close) {
    std::string text = "Unknown " + kind + " option: \"" + key + "\"\n\n";
    if (!close.empty()) text += "Maybe you meant one of:\n\t" + joined(close) + "\n\n";
    fail(text + "Run with --help for full usage.\n");
  }

  static std::string joined(const std::vector<std::string>& words) {
    std::string text;
    // Joins the words with single blanks.
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
  }

  std::ostream& out_;
  std::ostream& err_;
  int width_;
};

}  // namespace

// The first character is kept as it is. Later ASCII capitals are lowered, and "_" and "-" are
// dropped. "conf_Path" becomes "confpath", while "ConfPath" becomes "Confpath" and so differs.
std::string normalForm(std::string_view name) {
  std::string result;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 0) {
      result += c;
    } else if (c >= 'A' && c <= 'Z') {
      result += static_cast<char>(c - 'A' + 'a');
    } else if (c != '_' && c != '-') {
      result += c;
    }
  }
  return result;
}

std::size_t damerauLevenshtein(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // A full (n+1)×(m+1) table of the edit distance that counts a swap of two adjacent characters as
  // one edit, besides insertion, deletion and substitution.
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For "strat" against "start", at i = j = 4, "ra" faces "ar", so the cell takes d[2][2] + 1
      // = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

int runCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const CommandLineHandlers& handlers, int terminalWidth) {
  try {
    return CommandLine(out, err, terminalWidth).run(args, handlers);
  } catch (const Finished& finished) {
    return finished.status;
  }
}

int terminalWidthFromEnv() {
  const char* columns = std::getenv("COLUMNS");
  // An unset or empty COLUMNS falls back to 80, as do a non-digit, a zero value or one that grows
  // too long.
  if (columns == nullptr || *columns == '\0') return 80;
  int width = 0;
  for (const char* p = columns; *p != '\0'; ++p) {
    // The bound is checked before each new digit, so the running value stays at most 1000009 and
    // always fits an int. "120" gives 120, and "12a" gives 80.
    if (!std::isdigit(static_cast<unsigned char>(*p)) || width > 100000) return 80;
    width = width * 10 + (*p - '0');
  }
  return width > 0 ? width : 80;
}

}  // namespace velmarond
