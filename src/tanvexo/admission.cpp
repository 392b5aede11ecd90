#include "tanvexo/admission.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "log.hpp"
#include "tanvexo/client_key.hpp"

namespace velmarond {

namespace {

// For the paths that run from destructors, where nothing may pass on: the
// failure is logged when a line can still be made.
void logFailure(const char* what) noexcept {
  try {
    logLine(std::string(what) + ": " + describeError(std::current_exception()));
  } catch (...) {
    // No memory left even for the line.
  }
}

}  // namespace

DescriptorProbe processDescriptors() {
  DescriptorProbe probe;
  probe.countOpen = []() -> std::optional<size_t> {
    std::error_code ec;
    size_t open = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
    if (ec) return std::nullopt;
    return open;
  };
  probe.limit = []() -> size_t {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<size_t>(std::min<rlim_t>(limit.rlim_cur, SIZE_MAX));
  };
  probe.nowMs = steadyMs;
  return probe;
}

Admission::Admission(AdmissionLimits limits, DescriptorProbe probe) : limits_(limits), probe_(std::move(probe)) {}

Admission::Descriptor::Descriptor(std::shared_ptr<Admission> owner) : owner_(std::move(owner)) {
  ++owner_->held_;
  owner_->peak_ = std::max(owner_->peak_, owner_->held_);
}

Admission::Descriptor::Descriptor(Descriptor&& other) noexcept : owner_(std::move(other.owner_)) {}

Admission::Descriptor& Admission::Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void Admission::Descriptor::release() noexcept {
  if (!owner_) return;
  auto owner = std::move(owner_);
  owner_.reset();
  owner->released();
}

void Admission::released() noexcept {
  --held_;
  if (peak_ >= kCrowd && held_ * 4 <= peak_) {
    peak_ = held_;
    try {
      if (crowdGone_) crowdGone_();
    } catch (...) {
      logFailure("memory left by a crowd of connections not handed back");
    }
  }
}

void Admission::recount() {
  limit_ = probe_.limit();
  // Uncounted, the process is taken to be at its limit: room is made, and
  // the next count finds a descriptor to count with.
  const size_t open = probe_.countOpen().value_or(limit_);
  base_ = open > held_ ? open - held_ : 0;
  countedAt_ = probe_.nowMs();
  counted_ = true;
}

bool Admission::roomForOne() {
  // The count is taken again now and then, not for every connection: with
  // tens of thousands open, a walk of them all per accept would cost more
  // than serving them.
  if (!counted_ || probe_.nowMs() - countedAt_ >= limits_.recountMs) recount();
  return waiting() < limits_.waiting && (limit_ == 0 || open() + limits_.reserve < limit_);
}

size_t Admission::spare() const {
  if (limit_ == 0) return SIZE_MAX;
  return limit_ > open() + limits_.reserve ? limit_ - open() - limits_.reserve : 0;
}

bool Admission::makeRoom() {
  while (!roomForOne()) {
    std::list<Seat*>& from = !idle_.empty() ? idle_ : heads_;
    if (from.empty()) return false;
    from.front()->shut();
  }
  return true;
}

std::unique_ptr<Admission::Seat> Admission::admit(const std::string& address, std::function<void()> shut) {
  auto client = clients_.try_emplace(clientKey(address)).first;
  auto seat = std::make_unique<Seat>(shared_from_this(), &*client, std::move(shut));
  if (seat->waiting_ && client->second.idle > 0) {
    for (Seat* s : idle_) {
      if (s->client_ == seat->client_) {
        s->shut();
        break;
      }
    }
  }
  if (client->second.waiting.size() > limits_.waitingPerClient) client->second.waiting.front()->shut();
  return seat;
}

Admission::Seat::Seat(std::shared_ptr<Admission> owner, Clients::value_type* client, std::function<void()> shut)
    : owner_(std::move(owner)), client_(client), shut_(std::move(shut)) {
  Client& c = client_->second;
  ++c.seats;
  if (c.places < owner_->limits_.placesPerClient) {
    ++c.places;
    hasPlace_ = true;
    turn_.complete();
  } else {
    waiting_ = true;
    waitEntry_ = c.waiting.insert(c.waiting.end(), this);
  }
  moveTo(Where::heads);
}

Admission::Seat::~Seat() {
  moveTo(Where::none);
  detach();
}

void Admission::Seat::detach() noexcept {
  if (!attached_) return;
  attached_ = false;
  stopWaiting();
  Client& c = client_->second;
  if (hasPlace_) {
    hasPlace_ = false;
    if (!c.waiting.empty())
      c.waiting.front()->takePlace();
    else
      --c.places;
  }
  if (--c.seats == 0) owner_->clients_.erase(owner_->clients_.find(client_->first));
}

void Admission::Seat::takePlace() noexcept {
  stopWaiting();
  try {
    turn_.complete();
    hasPlace_ = true;
  } catch (...) {
    // Telling it queues its wake-up, which takes memory. One that may never
    // wake must not hold the place: the place is given back and the
    // connection closed.
    logFailure("a connection waiting for its turn closed");
    --client_->second.places;
    // No longer waiting, it is only closed: nothing there takes memory.
    shut();
  }
}

void Admission::Seat::stopWaiting() noexcept {
  if (!waiting_) return;
  waiting_ = false;
  client_->second.waiting.erase(waitEntry_);
}

void Admission::Seat::moveTo(Where where) {
  if (where_ == Where::heads) owner_->heads_.erase(entry_);
  if (where_ == Where::idle) {
    owner_->idle_.erase(entry_);
    --client_->second.idle;
  }
  where_ = shutDown_ || !attached_ ? Where::none : where;
  if (where_ == Where::heads) entry_ = owner_->heads_.insert(owner_->heads_.end(), this);
  if (where_ == Where::idle) {
    entry_ = owner_->idle_.insert(owner_->idle_.end(), this);
    ++client_->second.idle;
  }
}

void Admission::Seat::giveUp() {
  if (!waiting_) return;
  stopWaiting();
  turn_.failWith(OSError("no turn within the time limit"));
}

void Admission::Seat::readingHead() { moveTo(Where::heads); }
void Admission::Seat::idle() { moveTo(Where::idle); }
void Admission::Seat::busy() { moveTo(Where::none); }
void Admission::Seat::leave() {
  moveTo(Where::none);
  detach();
}

bool Admission::Seat::othersWait() const { return attached_ && !client_->second.waiting.empty(); }

void Admission::Seat::shut() {
  shutDown_ = true;
  moveTo(Where::none);
  if (waiting_) {
    stopWaiting();
    turn_.failWith(OSError("closed to make room"));
  }
  // Moved out first: what it captures may end the seat's connection.
  auto shut = std::move(shut_);
  shut_ = nullptr;
  if (shut) shut();
}

}  // namespace velmarond
