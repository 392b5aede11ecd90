// Which connections the HTTP listener serves, which wait, and which it closes
// to make room: the places each client has (clientKey says which addresses
// are one client), the connections waiting for one, the memory and the
// descriptors the waiting connections may hold. It knows nothing of
// sockets: a connection is its client's address and a way to shut it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "async/event_loop.hpp"

namespace velmarond {

// How the process's descriptors are looked at: counted the slow way (a walk
// of /proc/self/fd; none when that cannot be done, as when the walk itself
// finds no descriptor free), the soft limit (0 when there is none), and the
// clock.
struct DescriptorProbe {
  std::function<std::optional<size_t>()> countOpen;
  std::function<size_t()> limit;
  std::function<int64_t()> nowMs;
};

// The process's own: /proc/self/fd, RLIMIT_NOFILE and steadyMs.
DescriptorProbe processDescriptors();

struct AdmissionLimits {
  // Connections of one client served at once.
  size_t placesPerClient = 0;
  // Connections of one client waiting for a place; the longest waiting goes
  // when one more comes.
  size_t waitingPerClient = 0;
  // Connections of all clients waiting for a request: for a place, for
  // their request's head, or kept alive for a next request. They are what a
  // crowd can hold without being served; this bounds their memory.
  size_t waiting = 0;
  // Descriptors left free for the requests being served.
  size_t reserve = 0;
  // How long a count of the descriptors that connections do not hold (the
  // program's own files, other threads' sockets) is trusted.
  int64_t recountMs = 0;
};

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  Admission(AdmissionLimits limits, DescriptorProbe probe);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // One open descriptor of a connection, counted until it is released or
  // the token ends. It moves with the socket it stands for.
  class Descriptor {
   public:
    Descriptor() = default;
    explicit Descriptor(std::shared_ptr<Admission> owner);
    Descriptor(Descriptor&& other) noexcept;
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor() { release(); }
    void release() noexcept;

   private:
    std::shared_ptr<Admission> owner_;
  };

  class Seat;

  // Counts a descriptor just accepted.
  Descriptor hold() { return Descriptor(shared_from_this()); }

  // A connection just accepted from address, waiting for its request's
  // head. It has a place at once when its client has one free; otherwise
  // it waits for one (turn), the connection of its client kept alive
  // longest without a request is closed to give it its place, and when its
  // client already has as many waiting as it may, the one of them waiting
  // longest is closed. shut ends the connection at once and releases its
  // descriptor; it is called at most once, when the connection is closed to
  // make room, and must not throw.
  std::unique_ptr<Seat> admit(const std::string& address, std::function<void()> shut);

  // Whether one more connection can be taken with the reserve left free and
  // within the bound of connections waiting for a request. When not,
  // closes connections until it can: first those kept alive that have
  // waited longest for a next request, then those that have waited longest
  // for their request's head (to be read, or for a place). False when none
  // is left to close and descriptors are still short.
  bool makeRoom();

  // Counts the descriptors again now, as after the system refused one.
  void recount();

  // Descriptors free beyond the reserve, as last counted; SIZE_MAX without
  // a limit.
  size_t spare() const;

  // Descriptors the connections hold.
  size_t held() const { return held_; }
  // Connections waiting for a request (for a place included).
  size_t waiting() const { return heads_.size() + idle_.size(); }
  // The process's descriptors as last counted plus those taken since.
  size_t open() const { return base_ + held_; }

  // Runs after a crowd, once the connections held have fallen to a quarter
  // of a peak of at least kCrowd: the time to hand freed memory back. It
  // runs as a descriptor is released, from destructors: a failure of fn is
  // logged and goes no further.
  void onCrowdGone(std::function<void()> fn) { crowdGone_ = std::move(fn); }
  static constexpr size_t kCrowd = 256;

 private:
  struct Client {
    // Seats of this client, and those of them holding a place.
    size_t seats = 0;
    size_t places = 0;
    // Those of them kept alive, waiting for a next request.
    size_t idle = 0;
    // Connections of this client waiting for a place, longest first.
    std::list<Seat*> waiting;
  };
  using Clients = std::unordered_map<std::string, Client>;

  bool roomForOne();
  void released() noexcept;

  const AdmissionLimits limits_;
  DescriptorProbe probe_;
  size_t base_ = 0;
  size_t limit_ = 0;
  size_t held_ = 0;
  size_t peak_ = 0;
  int64_t countedAt_ = 0;
  bool counted_ = false;
  std::function<void()> crowdGone_;
  Clients clients_;
  // Connections waiting for a request's head (to be read, or for a place),
  // and kept-alive connections waiting for a next request; longest first.
  std::list<Seat*> heads_;
  std::list<Seat*> idle_;
};

// One connection's standing with the admission, from its accept to its end.
class Admission::Seat {
 public:
  Seat(std::shared_ptr<Admission> owner, Clients::value_type* client, std::function<void()> shut);
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  // Gives its place to the longest waiting connection of its client, or
  // back, and leaves every list. Never fails: a waiting connection that
  // cannot be told its turn (memory ran out) is closed instead.
  ~Seat();

  // Ready when the connection has a place: at once, or when a connection of
  // its client ends. Fails when it is closed to make room or gives up.
  const Future<void>& turn() const { return turn_; }
  // Its wait for a place ran out of time: the turn fails.
  void giveUp();

  // Reading a request's head (after waiting for a next one).
  void readingHead();
  // Kept alive, waiting for a next request.
  void idle();
  // Its request is read or answered: it is not closed to make room.
  void busy();
  // No longer an HTTP connection (a websocket took it over): its place goes
  // to the next connection of its client at once.
  void leave();

  // Whether another connection of its client waits for a place.
  bool othersWait() const;
  // Whether it was closed to make room.
  bool shutDown() const { return shutDown_; }

 private:
  friend class Admission;
  enum class Where { none, heads, idle };

  void moveTo(Where where);
  void stopWaiting() noexcept;
  // Gives up its place and its standing with its client.
  void detach() noexcept;
  // Takes the place a connection of its client gave up.
  void takePlace() noexcept;
  void shut();

  std::shared_ptr<Admission> owner_;
  // Stays where it is when the table grows.
  Clients::value_type* client_;
  std::function<void()> shut_;
  Future<void> turn_;
  bool attached_ = true;
  bool hasPlace_ = false;
  bool waiting_ = false;
  bool shutDown_ = false;
  Where where_ = Where::none;
  std::list<Seat*>::iterator entry_;
  std::list<Seat*>::iterator waitEntry_;
};

}  // namespace velmarond
