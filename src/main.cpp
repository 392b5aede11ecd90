#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "errors.hpp"
#include "velmarond.hpp"

int main(int argc, char** argv) {
  using namespace velmarond;
  installSignalHandlers();
  try {
    loadRuntimeLibraries();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string confPath = "global_conf.json";
    if (args.empty() || args[0] != "start") {
      std::fprintf(stderr, "usage: velmarond start [-c PATH]\n");
      return 1;
    }
    for (size_t i = 1; i < args.size(); ++i) {
      if ((args[i] == "-c" || args[i] == "--confPath") && i + 1 < args.size()) {
        confPath = args[++i];
      } else {
        std::fprintf(stderr, "usage: velmarond start [-c PATH]\n");
        return 1;
      }
    }
    start(confPath);
  } catch (...) {
    reportUnhandledAndExit(std::current_exception());
  }
}
