// The forwarder configuration file of the web service, and the system
// commands that switch the SSH service.
#pragma once

#include <string>

#include "async/event_loop.hpp"
#include "errors.hpp"
#include "json/json.hpp"
#include "web/ctx.hpp"

namespace velmarond {

// Base of the web service's own failures.
class VelmarondError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

// A shell command that ended with a non-zero status: "Non-zero exit code".
class ExecError : public VelmarondError {
 public:
  ExecError(std::string commandLine, int32_t status)
      : VelmarondError("Non-zero exit code"), command(std::move(commandLine)), exitCode(status) {}
  std::string command;
  int32_t exitCode;
  std::string commandOutput;  // the output is not captured: always empty
};

// A patched configuration that the gateway could not run with (or start
// again with); the file is left as it was.
class ForwarderConfigError : public VelmarondError {
 public:
  using VelmarondError::VelmarondError;
};

// The parsed document of the file at ctx.configPath. OSError with the
// system's text when it cannot be read, the JSON reader's error when it is
// not JSON.
Future<Json> getForwarderConfig(const WebContext& ctx);

// Reads the file, merges patch into it, checks the merged document
// (checkForwarderConfig: ForwarderConfigError, the file untouched) and
// rewrites the file with the 2-space indented text (no final line feed).
// The new text goes to a file created beside it that then replaces it, so
// a failed write leaves the old file whole; a file that is a symbolic link
// or that this process may not write is left as it is (OSError). The write
// and its syncs run on ctx.fileLane, off the event loop. Yields the merged
// document; previous, when given, receives the document read before.
Future<Json> updateForwarderConfig(const WebContext& ctx, Json patch, Json* previous = nullptr);

// Removes the temporary files that updateForwarderConfig left beside the
// file at path when the process ended during a rewrite: regular files of
// this process's user named "." + the file's name + "." + six letters or
// digits, and nothing else. Gives how many it removed.
size_t removeLeftoverTemporaries(const std::string& path);

// A command that had not ended within its time limit and was killed.
class CommandTimeoutError : public VelmarondError {
 public:
  using VelmarondError::VelmarondError;
};

// How often the event loop looks whether a running command has ended.
inline constexpr int64_t kCommandPollMs = 20;

// Runs the command line through "sh -c", with the process's standard
// streams and no other descriptor of ours, without holding up the event
// loop. The status is the exit code, 128 plus the signal number for a
// command ended by a signal, -1 when the shell cannot be started;
// ExecError when it is not 0. After timeLimitMs the command and everything
// it started are killed: CommandTimeoutError.
Future<void> run(std::string command, int64_t timeLimitMs = kCommandTimeLimitMs);

// "systemctl start|enable|stop|disable <service>"; the service names are
// fixed by the callers and never come from a request.
namespace systemctl {
Future<void> start(const std::string& service, int64_t timeLimitMs = kCommandTimeLimitMs);
Future<void> enable(const std::string& service, int64_t timeLimitMs = kCommandTimeLimitMs);
Future<void> stop(const std::string& service, int64_t timeLimitMs = kCommandTimeLimitMs);
Future<void> disable(const std::string& service, int64_t timeLimitMs = kCommandTimeLimitMs);
}  // namespace systemctl

}  // namespace velmarond
