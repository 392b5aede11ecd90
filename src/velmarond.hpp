// The program's main module: process start-up and the sub-command `start`.
#pragma once

#include <string>

namespace velmarond {

// Installs the handlers of SIGINT, SIGSEGV, SIGABRT, SIGFPE, SIGILL and
// SIGPIPE: each writes its line to standard error and ends the process
// with status 1.
void installSignalHandlers();

// Loads the run-time libraries in their order and initialises TLS; a
// library or entry point that cannot be loaded ends the process.
void loadRuntimeLibraries();

// Raises the soft limit of open descriptors to the hard limit, so that a
// crowd of clients does not starve the program of them, and logs the limit
// in force ("Descriptor limit raised from 1024 to 65536", or "Descriptor
// limit N" when there was nothing to raise).
void raiseDescriptorLimit();

// Reads and parses the configuration file, creates the main proxy with its
// "conf" action and the threads "lora", "worker" and "web", and runs the
// main event loop forever. Returns only by an error.
[[noreturn]] void start(const std::string& confPath);

// The configuration document of a file: ValueError "cannot read
// global_conf.json" or "invalid JSON format".
class Json;
Json loadConfiguration(const std::string& confPath);

}  // namespace velmarond
