/*
 * Program entry: installs signal handlers, loads runtime libraries, and passes the arguments,
 * without the program name, to the command-line runner, whose callback starts the service from a
 * configuration path. Any exception that escapes is reported before exit.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "errors.hpp"
#include "velmarond.hpp"

int main(int argc, char** argv) {
  using namespace velmarond;
  installSignalHandlers();
  try {
    loadRuntimeLibraries();
    std::vector<std::string> args(argv + 1, argv + argc);
    return runCommandLine(args, std::cout, std::cerr, {[](const std::string& confPath) { start(confPath); }},
                          terminalWidthFromEnv());
  } catch (...) {
    reportUnhandledAndExit(std::current_exception());
  }
}
