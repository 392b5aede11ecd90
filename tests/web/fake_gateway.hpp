// Stand-ins for the "worker" and "lora" threads, on threads of their own
// behind a real main proxy, and a "web" proxy polled on the test's thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/event_loop.hpp"
#include "json/json.hpp"
#include "threadproxy.hpp"

namespace velmarond::testing {

class FakeGateway {
 public:
  // The one instance of the test process, made at its first use. The calling
  // thread must be the test thread: it polls "main" and "web".
  static FakeGateway& instance() {
    static FakeGateway* g = new FakeGateway();
    return *g;
  }

  std::shared_ptr<ThreadProxy> web() const { return web_; }

  // Every message the fakes received, as "<thread> <action> <payload>", and
  // forgets them.
  std::vector<std::string> take() {
    std::lock_guard lock(m_);
    return std::exchange(seen_, {});
  }
  void setSessions(Json sessions) {
    std::lock_guard lock(m_);
    sessions_ = std::move(sessions);
  }
  void setFailReload(bool fail) {
    std::lock_guard lock(m_);
    failReload_ = fail;
  }
  // The worker's "reload" stays unanswered, as with a worker that is stuck.
  void setHoldReload(bool hold) {
    std::lock_guard lock(m_);
    holdReload_ = hold;
  }
  // "restart" stays unanswered, as with a concentrator that does not start.
  void setHoldRestart(bool hold) {
    std::lock_guard lock(m_);
    holdRestart_ = hold;
  }

  // DevAddr the fake worker accepts in "addSession", and the one it fails
  // "sendpkt" and "addSession" (a store failure) for.
  static constexpr const char* kAddable = "01020304";
  static constexpr const char* kSendFails = "DEADBEEF";

 private:
  FakeGateway() {
    main_ = newMainThreadProxy("main", 0);
    spawn(main_->poll());
    main_->createThread("worker", [this](std::shared_ptr<ThreadProxy> p) { runWorker(p); }, 0);
    main_->createThread("lora", [this](std::shared_ptr<ThreadProxy> p) { runLora(p); }, 0);
    ThreadToken t = main_->createToken("web", 0);
    web_ = newThreadProxy("web", main_->systemChannel(), t.systemChannel, t.eventChannel);
    spawn(web_->poll());
  }

  void record(const std::string& thread, const std::string& action, const Json& payload) {
    std::lock_guard lock(m_);
    seen_.push_back(thread + " " + action + " " + payload.toCompact());
  }

  // An answer that never comes, kept in held (the answering thread's own)
  // rather than dropped: a dropped one would be freed by nothing.
  static Future<Json> heldForGood(std::vector<Future<Json>>& held) {
    held.emplace_back();
    return held.back();
  }

  void runWorker(std::shared_ptr<ThreadProxy> p) {
    std::vector<Future<Json>> held;
    p->on("reload", [this, &held](Json payload) {
      record("worker", "reload", payload);
      std::lock_guard lock(m_);
      if (failReload_) throw ValueError("bad gateway_ID");
      return holdReload_ ? heldForGood(held) : readyFuture(Json());
    });
    p->on("listSession", [this](Json) {
      std::lock_guard lock(m_);
      return readyFuture(sessions_);
    });
    p->on("addSession", [this](Json payload) {
      record("worker", "addSession", payload);
      if (payload.find("devAddr") && payload.at("devAddr") == Json(kSendFails)) throw IOError("database or disk is full");
      return readyFuture(Json(payload.find("devAddr") && payload.at("devAddr") == Json(kAddable)));
    });
    p->on("deleteSession", [this](Json payload) {
      record("worker", "deleteSession", payload);
      return readyFuture(Json());
    });
    p->on("sendpkt", [this](Json payload) {
      record("worker", "sendpkt", payload);
      if (payload.at("devAddr") == Json(kSendFails)) throw ValueError("cannot send");
      return readyFuture(Json());
    });
    spawn(p->poll());
    EventLoop::current().runForever();
  }

  void runLora(std::shared_ptr<ThreadProxy> p) {
    std::vector<Future<Json>> held;
    p->on("reload", [this](Json payload) {
      record("lora", "reload", payload);
      return readyFuture(Json());
    });
    p->on("restart", [this, &held](Json payload) {
      record("lora", "restart", payload);
      std::lock_guard lock(m_);
      return holdRestart_ ? heldForGood(held) : readyFuture(Json());
    });
    spawn(p->poll());
    EventLoop::current().runForever();
  }

  std::mutex m_;
  std::vector<std::string> seen_;
  Json sessions_ = Json::array();
  bool failReload_ = false;
  bool holdReload_ = false;
  bool holdRestart_ = false;
  std::shared_ptr<MainThreadProxy> main_;
  std::shared_ptr<ThreadProxy> web_;
};

}  // namespace velmarond::testing
