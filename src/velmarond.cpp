#include "velmarond.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <boost/asio/signal_set.hpp>

#include "async/event_loop.hpp"
#include "dynlib.hpp"
#include "morbiq/libsodium.hpp"
#include "sx1301/sx1301_hal.hpp"
#include "json/json.hpp"
#include "log.hpp"
#include "stop_request.hpp"
#include "threadproxy.hpp"
#include "threads/lora_thread.hpp"
#include "threads/web_thread.hpp"
#include "threads/worker_thread.hpp"

namespace velmarond {

namespace {

void onSignal(int sig) {
  const char* text = nullptr;
  switch (sig) {
    case SIGINT: text = "SIGINT: Interrupted by Ctrl-C.\n"; break;
    case SIGSEGV: text = "SIGSEGV: Illegal storage access. (Attempt to read from nil?)\n"; break;
    case SIGABRT: text = "SIGABRT: Abnormal termination.\n"; break;
    case SIGFPE: text = "SIGFPE: Arithmetic error.\n"; break;
    case SIGILL: text = "SIGILL: Illegal operation.\n"; break;
    case SIGPIPE: text = "SIGPIPE: Pipe closed.\n"; break;
    default: text = "Unknown signal.\n"; break;
  }
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
  _exit(1);
}

// How long a stop on SIGTERM waits for the worker to save the counters.
constexpr int64_t kStopSaveTimeoutMs = 5000;

// SIGTERM, what supervisors send, stops the process cleanly: the worker
// writes every session's counters, then the process ends with status 0.
// Counters that could not be saved end it as a failure. The worker is asked
// to save, and also sees the stop marked between two packets, so that a
// backlog of received packets (dropped at exit) does not hold the save up.
Future<void> stopOnSigterm(std::shared_ptr<MainThreadProxy> proxy) {
  Future<Json> saved;
  auto settle = [saved](Json outcome) {
    if (!saved.finished()) saved.complete(std::move(outcome));
  };
  proxy->on(kStopSavedAction, [settle](Json outcome) {
    settle(std::move(outcome));
    return readyFuture(Json());
  });
  auto signals = std::make_shared<boost::asio::signal_set>(EventLoop::current().io(), SIGTERM);
  Future<int> received = signals->async_wait(useFuture);
  co_await received;
  requestStop();
  sleepAsync(kStopSaveTimeoutMs).addCallback([] {
    errLine("SIGTERM: counters not saved: no answer from the worker");
    _exit(1);
  });
  Future<Json> asked = proxy->ask("worker", "flush");
  asked.addCallback([asked, settle] {
    try {
      asked.read();
      settle(Json());
    } catch (const ResponseError& e) {
      settle(Json(e.errorText));
    } catch (const std::exception& e) {
      settle(Json(e.what()));
    }
  });
  Json outcome = co_await saved;
  if (outcome.isString()) {
    errLine("SIGTERM: counters not saved: " + outcome.asString());
    _exit(1);
  }
  logLine("SIGTERM: Terminated, counters saved.");
  _exit(0);
}

}  // namespace

void installSignalHandlers() {
  installSignalStack();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

void loadRuntimeLibraries() {
  // OpenSSL and SQLite are linked at build time: the dynamic loader refuses
  // to start the program without them. The concentrator library and
  // libsodium are opened by name, in this order.
  loadLoragw();
  loadLibsodium();
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    throw ValueError("cannot initialise the TLS library");
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logLine(std::string("Descriptor limit unknown: ") + std::strerror(errno));
    return;
  }
  auto text = [](rlim_t n) { return n == RLIM_INFINITY ? std::string("unlimited") : std::to_string(n); };
  const rlim_t before = limit.rlim_cur;
  if (before == limit.rlim_max) {
    logLine("Descriptor limit " + text(before));
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logLine("Descriptor limit " + text(before) + ", not raised to " + text(limit.rlim_max) + ": " +
            std::strerror(errno));
    return;
  }
  logLine("Descriptor limit raised from " + text(before) + " to " + text(limit.rlim_max));
}

Json loadConfiguration(const std::string& confPath) {
  // An empty file reads fine and then fails as JSON; a directory or a read
  // error fails the reading.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(confPath.c_str(), "rb"), std::fclose);
  if (!file) throw ValueError("cannot read global_conf.json");
  std::string content;
  char buf[65536];
  while (size_t n = std::fread(buf, 1, sizeof buf, file.get())) content.append(buf, n);
  if (std::ferror(file.get())) throw ValueError("cannot read global_conf.json");
  try {
    return Json::parse(content);
  } catch (const JsonParsingError&) {
    throw ValueError("invalid JSON format");
  }
}

void start(const std::string& confPath) {
  Json conf = loadConfiguration(confPath);
  raiseDescriptorLimit();
  auto mainProxy = newMainThreadProxy("main", 0);
  mainProxy->on("conf", [conf](Json) { return readyFuture(conf); });
  spawn(mainProxy->poll());
  spawn(stopOnSigterm(mainProxy));
  mainProxy->createThread("lora", loraMain, 0);
  mainProxy->createThread("worker", workerMain, 0);
  mainProxy->createThread("web", webMain, 0);
  EventLoop::current().runForever();
}

}  // namespace velmarond
