// The forwarder configuration file of the web service, and the system
// commands that switch the SSH service.
#pragma once

#include <string>

#include "async.hpp"
#include "errors.hpp"
#include "json.hpp"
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
  ExecError(std::string command, int32_t exitCode)
      : VelmarondError("Non-zero exit code"), command(std::move(command)), exitCode(exitCode) {}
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

// Reads the file, merges patch into it, checks that the merged sections can
// still be used, and rewrites the file with the 2-space indented text (no
// final line feed). The new text goes to a temporary file beside it that
// then replaces the file, so a failed write leaves the old file whole.
// Yields the merged document.
Future<Json> updateForwarderConfig(const WebContext& ctx, const Json& patch);

// The checks of updateForwarderConfig, for the sections patch touches:
// "SX1301_conf" must decode, "lorawan_conf" must give a session manager,
// "gateway_conf" must hold a 16-hex-digit "gateway_ID", a "port" within
// 32 bits and, with a "server_address", a UDP port range within 0..65535.
// ForwarderConfigError naming the section otherwise.
void checkForwarderConfig(const Json& merged, const Json& patch);

// Runs the command line through "sh -c", with the process's standard
// streams, and waits for it. The status is the exit code, 128 plus the
// signal number for a command ended by a signal, -1 when the shell cannot
// be started; ExecError when it is not 0.
void run(const std::string& command);

// "systemctl start|enable|stop|disable <service>"; the service names are
// fixed by the callers and never come from a request.
namespace systemctl {
void start(const std::string& service);
void enable(const std::string& service);
void stop(const std::string& service);
void disable(const std::string& service);
}  // namespace systemctl

}  // namespace velmarond
