#include "async/thread_channel.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace velmarond {

thread_local HeldWakes* heldWakes = nullptr;

void HeldWakes::release() {
  while (count > 0) std::exchange(wakers[--count], nullptr)->wake();
}

void ChannelWaker::notify() {
  // The load keeps a flood of messages to a busy receiver off the atomic's
  // cache line; exchange makes one wake-up per arming.
  if (!armed_.load() || !armed_.exchange(false)) return;
  if (heldWakes && heldWakes->count < heldWakes->wakers.size()) {
    heldWakes->wakers[heldWakes->count++] = shared_from_this();
    return;
  }
  wake();
}

void ChannelWaker::wake() { boost::asio::post(io_, wake_); }

void ThreadChannel::setReceiver(std::shared_ptr<ChannelWaker> waker) {
  std::lock_guard<std::mutex> lock(mutex_);
  receiver_ = std::move(waker);
}

bool ThreadChannel::hasMessages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_ != 0;
}

void ThreadChannel::push(MessagePtr msg) {
  if (count_ == slots_.size()) {
    size_t newSize = slots_.empty() ? 2 : slots_.size() * 2;
    std::vector<MessagePtr> grown(newSize);
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  slots_[(head_ + count_) % slots_.size()] = std::move(msg);
  ++count_;
  if (receiver_) receiver_->notify();
}

void ThreadChannel::sendBlocking(MessagePtr msg) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The receiver that is to make room may be waiting for a wake-up that
  // this thread holds back.
  if (full() && heldWakes) heldWakes->release();
  cond_.wait(lock, [this] { return !full(); });
  push(std::move(msg));
  cond_.notify_one();
}

bool ThreadChannel::trySend(MessagePtr& msg) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (full()) return false;
  push(std::move(msg));
  cond_.notify_one();
  return true;
}

MessagePtr ThreadChannel::tryReceive() {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || count_ == 0) return nullptr;
  bool wasFull = full();
  MessagePtr msg = std::move(slots_[head_]);
  head_ = (head_ + 1) % slots_.size();
  --count_;
  // A ring that a burst grew gives its storage back once it is empty.
  if (count_ == 0 && slots_.size() > kRingSlotsKept) {
    slots_ = std::vector<MessagePtr>();
    head_ = 0;
  }
  if (wasFull) cond_.notify_all();
  return msg;
}

std::shared_ptr<ThreadChannelWrapper> newThreadChannel(int capacity) {
  return std::make_shared<ThreadChannelWrapper>(capacity < 0 ? 0 : static_cast<size_t>(capacity));
}

}  // namespace velmarond
