#include "web/api.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lorawan/lorawan_session_manager.hpp"
#include "lorawan/lorawan_utils.hpp"
#include "sx1301/sx1301_conf.hpp"
#include "utils.hpp"

extern char** environ;

namespace velmarond {

namespace {

[[noreturn]] void raiseOsError(int err) { throw OSError(std::strerror(err)); }

std::string readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raiseOsError(errno);
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      raiseOsError(err);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      raiseOsError(errno);
    }
    done += static_cast<size_t>(n);
  }
}

// Replaces the file at path with text: written whole to a temporary file in
// the same directory (same mode as the old file), synced, then renamed over
// the old one. A symbolic link is followed, so the file it names changes.
void replaceFile(const std::string& path, const std::string& text) {
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  mode_t mode = 0664;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmp = target + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) raiseOsError(errno);
  try {
    ::fchmod(fd, mode);
    writeAll(fd, text);
    if (::fsync(fd) != 0) raiseOsError(errno);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    raiseOsError(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    raiseOsError(err);
  }
}

template <class F>
void checkSection(const char* name, F&& check) {
  try {
    check();
  } catch (const CatchableError& e) {
    throw ForwarderConfigError(std::string(name) + ": " + e.what());
  }
}

void runSystemctl(const char* verb, const std::string& service) {
  run(std::string("systemctl ") + verb + " " + service);
}

}  // namespace

Future<Json> getForwarderConfig(const WebContext& ctx) {
  try {
    return readyFuture(Json::parse(readWhole(ctx.configPath)));
  } catch (...) {
    return failedFuture<Json>(std::current_exception());
  }
}

void checkForwarderConfig(const Json& merged, const Json& patch) {
  if (patch.contains("SX1301_conf"))
    checkSection("SX1301_conf", [&] { parseSx1301Conf(merged.find("SX1301_conf")); });
  if (patch.contains("lorawan_conf"))
    checkSection("lorawan_conf", [&] { newLoraWanSessionManager(merged.find("lorawan_conf")); });
  if (patch.contains("gateway_conf")) {
    checkSection("gateway_conf", [&] {
      const Json* gw = merged.find("gateway_conf");
      std::string id = getStr(gw ? gw->find("gateway_ID") : nullptr);
      if (!isValidHexStr(id, 8)) throw ValueError("gateway_ID must be 16 hex digits");
      getInt(gw ? gw->find("port") : nullptr, 9992);
      // The worker makes one UDP forward per port of the range: a range
      // beyond the 16-bit ports would keep it building forwards for ever.
      if (!getStr(gw ? gw->find("server_address") : nullptr).empty()) {
        int64_t down = getBiggestInt(gw->find("serv_port_down"));
        int64_t up = getBiggestInt(gw->find("serv_port_up"));
        if (down <= up && (down < 0 || up > 65535))
          throw RangeError("serv_port_down and serv_port_up must be ports from 0 to 65535");
      }
    });
  }
}

Future<Json> updateForwarderConfig(const WebContext& ctx, const Json& patch) {
  try {
    Json doc = Json::parse(readWhole(ctx.configPath));
    Json merged = merge(doc, patch);
    checkForwarderConfig(merged, patch);
    replaceFile(ctx.configPath, merged.toPretty());
    return readyFuture(std::move(merged));
  } catch (...) {
    return failedFuture<Json>(std::current_exception());
  }
}

void run(const std::string& command) {
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  int status = -1;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
    int ws = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &ws, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
      status = -1;
    else if (WIFSIGNALED(ws))
      status = 128 + WTERMSIG(ws);
    else if (WIFEXITED(ws))
      status = WEXITSTATUS(ws);
  }
  if (status != 0) throw ExecError(command, status);
}

namespace systemctl {
void start(const std::string& service) { runSystemctl("start", service); }
void enable(const std::string& service) { runSystemctl("enable", service); }
void stop(const std::string& service) { runSystemctl("stop", service); }
void disable(const std::string& service) { runSystemctl("disable", service); }
}  // namespace systemctl

}  // namespace velmarond
