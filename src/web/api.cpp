#include "web/api.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cerrno>
#include <climits>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log.hpp"
#include "utils/json_merge.hpp"
#include "web/config_check.hpp"

extern char** environ;

namespace velmarond {

namespace {

[[noreturn]] void raiseOsError(int err) { throw OSError(errnoText(err)); }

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

[[noreturn]] void raiseOsError(int err, const std::string& path) {
  throw OSError(errnoText(err) + ": " + path);
}

// The status of the file at path when this process may replace it: a
// regular file, not a symbolic link, that it may write. OSError otherwise.
struct stat replaceableFile(const std::string& path) {
  // Opening for writing without truncating asks the kernel whether we may.
  int probe = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (probe < 0) raiseOsError(errno, path);
  struct stat st {};
  int statErr = ::fstat(probe, &st) == 0 ? 0 : errno;
  ::close(probe);
  if (statErr != 0) raiseOsError(statErr, path);
  if (!S_ISREG(st.st_mode)) throw OSError("not a regular file: " + path);
  return st;
}

// Where the file at path stands, and how its temporary files are named.
struct FilePlace {
  std::string dir;         // "." or the path up to its last "/", included
  std::string tempPrefix;  // ".<name>.", followed by mkstemp's characters
  std::string tempTemplate;
};

// mkstemp's characters that end a temporary file's name.
constexpr size_t kTempSuffixLength = 6;

FilePlace placeOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  FilePlace place;
  place.dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  place.tempPrefix = "." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  place.tempTemplate = (slash == std::string::npos ? std::string() : place.dir) + place.tempPrefix +
                       std::string(kTempSuffixLength, 'X');
  return place;
}

// Replaces the file at path, whose status replaceableFile gave as st, with
// text: the text goes to a new file created exclusively in the same
// directory, with the old file's mode and group, synced, then renamed over
// the old one. A failure leaves the old file as it was.
void replaceFile(const std::string& path, const std::string& text, const struct stat& st) {
  const FilePlace place = placeOf(path);
  const std::string& dir = place.dir;
  std::string tmp = place.tempTemplate;
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) raiseOsError(errno, tmp);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    raiseOsError(err, tmp);
  };
  if (::fchmod(fd, st.st_mode & 07777) != 0) fail(errno);
  if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) fail(errno);
  try {
    writeAll(fd, text);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    raiseOsError(err, tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    raiseOsError(err, path);
  }
  // The rename itself reaches the disk with the directory.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

// Whether name is one of replaceFile's temporary files: the prefix, then
// mkstemp's letters and digits.
bool isTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempSuffixLength || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

Future<void> runSystemctl(const char* verb, const std::string& service, int64_t timeLimitMs) {
  return run(std::string("systemctl ") + verb + " " + service, timeLimitMs);
}

}  // namespace

size_t removeLeftoverTemporaries(const std::string& path) {
  const FilePlace place = placeOf(path);
  DIR* dir = ::opendir(place.dir.c_str());
  if (dir == nullptr) return 0;
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!isTemporaryName(entry->d_name, place.tempPrefix)) continue;
    // Only a regular file of this process's user, as replaceFile makes them.
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

Future<Json> getForwarderConfig(const WebContext& ctx) {
  try {
    return readyFuture(Json::parse(readWhole(ctx.configPath)));
  } catch (...) {
    return failedFuture<Json>(std::current_exception());
  }
}

Future<Json> updateForwarderConfig(const WebContext& ctx, Json patch, Json* previous) {
  Json doc = Json::parse(readWhole(ctx.configPath));
  Json merged = merge(doc, patch);
  Future<void> checked = checkForwarderConfig(merged, doc, ctx.listening);
  co_await checked;
  const struct stat st = replaceableFile(ctx.configPath);
  // Syncing the file and its directory can take seconds on a board's SD
  // card: every request and the feed go on meanwhile.
  Future<bool> written = ctx.fileLane->run<bool>(0, [path = ctx.configPath, text = merged.toPretty(), st] {
    replaceFile(path, text, st);
    return true;
  });
  co_await written;
  if (previous != nullptr) *previous = std::move(doc);
  co_return merged;
}

namespace {

// The status of a command that has ended, as the shell reports it.
int32_t exitStatus(int ws) {
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  return -1;
}

// Spawns "sh -c command" as the leader of a process group of its own (so
// that a time limit can end the commands it starts too), with no
// descriptor of ours beyond the standard three. -1 when it cannot start.
pid_t spawnShell(const std::string& command) {
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Reaps pid when it has ended: its status, or nothing while it runs.
std::optional<int32_t> reaped(pid_t pid) {
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &ws, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  return r < 0 ? -1 : exitStatus(ws);
}

}  // namespace

Future<void> run(std::string command, int64_t timeLimitMs) {
  pid_t pid = spawnShell(command);
  if (pid < 0) throw ExecError(command, -1);
  const int64_t start = steadyMs();
  auto elapsedMs = [&] { return steadyMs() - start; };
  std::optional<int32_t> status;
  bool killed = false;
  // The child is looked at between turns of the loop: other requests go on
  // while it runs.
  while (!(status = reaped(pid))) {
    if (!killed && elapsedMs() >= timeLimitMs) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    Future<void> pause = sleepAsync(kCommandPollMs);
    co_await pause;
  }
  if (killed)
    throw CommandTimeoutError("command killed after " + std::to_string(timeLimitMs) + " ms: " + command);
  if (*status != 0) throw ExecError(command, *status);
}

namespace systemctl {
Future<void> start(const std::string& service, int64_t timeLimitMs) {
  return runSystemctl("start", service, timeLimitMs);
}
Future<void> enable(const std::string& service, int64_t timeLimitMs) {
  return runSystemctl("enable", service, timeLimitMs);
}
Future<void> stop(const std::string& service, int64_t timeLimitMs) {
  return runSystemctl("stop", service, timeLimitMs);
}
Future<void> disable(const std::string& service, int64_t timeLimitMs) {
  return runSystemctl("disable", service, timeLimitMs);
}
}  // namespace systemctl

}  // namespace velmarond
