// Channels between threads: first-in first-out queues of messages, each
// with the waker of the thread that takes from it, so that a receiver with
// nothing to do sleeps until a message reaches one of its channels.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "json/json.hpp"

namespace velmarond {

enum class MessageKind : uint8_t { EMIT = 0, REQUEST = 1, REPLY_SUCCESS = 2, REPLY_FAIL = 3, SYS = 4 };

class ThreadChannel;

// A ring grown past this many slots is freed when it empties.
inline constexpr size_t kRingSlotsKept = 64;

// Wakes a thread that sleeps until a message reaches one of its channels.
// The receiver arms it before it goes to sleep; the first message queued
// after that posts one wake-up to the receiver's event loop. A message sent
// while the sender's own polling loop takes its messages (from a handler)
// posts that wake-up when the sender's step ends: a thread that hands a
// stream of messages on then wakes its receiver once per step, not once per
// message.
class ChannelWaker : public std::enable_shared_from_this<ChannelWaker> {
 public:
  ChannelWaker(boost::asio::io_context& io, std::function<void()> wake) : io_(io), wake_(std::move(wake)) {}
  // Receiver side.
  void arm() { armed_.store(true); }
  // True when the wake-up was taken back before any sender posted it.
  bool disarm() { return armed_.exchange(false); }
  // Sender side, with the channel's mutex held: wakes an armed receiver,
  // at once or when the sender's polling step ends.
  void notify();
  // Posts the wake-up to the receiver's loop.
  void wake();

 private:
  std::atomic<bool> armed_{false};
  boost::asio::io_context& io_;
  std::function<void()> wake_;
};

// The wake-ups held back while the calling thread's polling step runs. Each
// waker enters at most once per arming, and every thread has few receivers;
// one found with no room left is woken at once.
struct HeldWakes {
  std::array<std::shared_ptr<ChannelWaker>, 8> wakers;
  size_t count = 0;

  // Posts the wake-ups held so far.
  void release();
};

// The calling thread's held wake-ups while its polling step runs, else null.
extern thread_local HeldWakes* heldWakes;

struct ThreadMessage {
  MessageKind kind = MessageKind::EMIT;
  std::string action;
  Json json;
  ThreadChannel* channel = nullptr;  // the sender's answer channel; not owned
  int32_t callbackId = 0;
};
using MessagePtr = std::unique_ptr<ThreadMessage>;

// A first-in first-out queue of messages shared between threads, guarded by
// one mutex and one condition variable. Capacity 0 means unbounded.
class ThreadChannel {
 public:
  explicit ThreadChannel(size_t capacity) : capacity_(capacity) {}
  ThreadChannel(const ThreadChannel&) = delete;
  ThreadChannel& operator=(const ThreadChannel&) = delete;

  // Waits while a bounded channel is full.
  void sendBlocking(MessagePtr msg);
  // Fails at once (false, msg left with the caller) on a full bounded channel.
  bool trySend(MessagePtr& msg);
  // Reports nothing at once when another thread holds the mutex.
  MessagePtr tryReceive();

  size_t capacity() const { return capacity_; }

  // The waker of the thread that takes from this channel; every message
  // queued from now on notifies it.
  void setReceiver(std::shared_ptr<ChannelWaker> waker);
  // Whether a message waits. Takes the mutex even when a sender holds it,
  // so that a receiver that armed its waker and then finds the channel
  // empty knows that the next message will wake it.
  bool hasMessages();

 private:
  void push(MessagePtr msg);  // mutex held, room available
  bool full() const { return capacity_ != 0 && count_ >= capacity_; }

  std::mutex mutex_;
  std::condition_variable cond_;
  size_t capacity_;
  // Ring buffer: starts empty, two slots for the first message, doubles
  // whenever it is full; freed when it empties after a burst.
  std::vector<MessagePtr> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  std::shared_ptr<ChannelWaker> receiver_;
};

// The owner of one channel. Every wrapper belongs to the main proxy and lives
// as long as the process; other holders keep plain pointers.
class ThreadChannelWrapper {
 public:
  explicit ThreadChannelWrapper(size_t capacity) : channel_(std::make_unique<ThreadChannel>(capacity)) {}
  ThreadChannel* get() const { return channel_.get(); }

 private:
  std::unique_ptr<ThreadChannel> channel_;
};

std::shared_ptr<ThreadChannelWrapper> newThreadChannel(int capacity);

}  // namespace velmarond
