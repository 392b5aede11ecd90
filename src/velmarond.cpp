#include "velmarond.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "async.hpp"
#include "dynlib.hpp"
#include "json.hpp"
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

}  // namespace

void installSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

void loadRuntimeLibraries() {
  // OpenSSL is linked at build time: the dynamic loader refuses to start the
  // program without it. The concentrator library is opened by name.
  void* loragw = loadLibraryOrExit({"libloragw.so"}, "libloragw.so");
  for (const char* sym : {"lgw_board_setconf", "lgw_rxrf_setconf", "lgw_rxif_setconf", "lgw_txgain_setconf",
                          "lgw_lbt_setconf", "lgw_start", "lgw_stop", "lgw_receive", "lgw_send", "lgw_status"})
    importOrExit(loragw, sym);
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    throw ValueError("cannot initialise the TLS library");
}

Json loadConfiguration(const std::string& confPath) {
  std::ifstream in(confPath, std::ios::binary);
  std::stringstream text;
  if (!in || !(text << in.rdbuf()) || in.bad()) throw ValueError("cannot read global_conf.json");
  std::string content = text.str();
  try {
    return Json::parse(content);
  } catch (const JsonParsingError&) {
    throw ValueError("invalid JSON format");
  }
}

void start(const std::string& confPath) {
  Json conf = loadConfiguration(confPath);
  auto mainProxy = newMainThreadProxy("main", 0);
  mainProxy->on("conf", [conf](Json) { return readyFuture(conf); });
  spawn(mainProxy->poll(3));
  mainProxy->createThread("lora", loraMain, 0);
  mainProxy->createThread("worker", workerMain, 0);
  mainProxy->createThread("web", webMain, 0);
  EventLoop::current().runForever();
}

}  // namespace velmarond
