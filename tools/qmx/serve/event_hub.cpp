/*
 * Hands each published event to a queue per connection and lets the connections' threads drain
 * them. Publish appends the same frame to the queue of each client that keeps up, then wakes the
 * waiters; Client::Next moves a whole queue into one string. One mutex of the hub guards the
 * client list, the queues and the state maker, so a client's state frame stands before its events.
 */
#include "serve/event_hub.h"

#include <algorithm>
#include <chrono>

namespace qmxserve {

std::string EventHub::Frame(const std::string& name, const std::string& data) {
  // One data line: the payloads are JSON without line breaks.
  return "event: " + name + "\ndata: " + data + "\n\n";
}

void EventHub::SetStateMaker(std::function<std::string()> maker) {
  std::lock_guard<std::mutex> lock(mutex_);
  stateMaker_ = std::move(maker);
}

std::shared_ptr<EventHub::Client> EventHub::Connect() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || clients_.size() >= limits_.clients) return nullptr;
  auto client = std::make_shared<Client>();
  client->hub_ = this;
  if (stateMaker_) {
    std::string frame = Frame("state", stateMaker_());
    client->bytes_ = frame.size();
    client->queue_.push_back(std::move(frame));
  }
  clients_.push_back(client);
  return client;
}

void EventHub::Publish(const std::string& name, const std::string& data,
                       const std::function<void()>& update) {
  std::string frame = Frame(name, data);
  std::lock_guard<std::mutex> lock(mutex_);
  // Under the lock that Connect takes too, so a client that connects now finds the change in its
  // state frame or gets the event.
  if (update) update();
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& client = **it;
    // With the default limits the 513th unread event drops the client; a queue of exactly 4194304
    // bytes still passes.
    if (client.queue_.size() >= limits_.queuedEvents ||
        client.bytes_ + frame.size() > limits_.queuedBytes) {
      // This browser does not keep up; it reconnects and gets the state anew.
      client.ended_ = true;
      client.queue_.clear();
      client.bytes_ = 0;
      ++dropped_;
      it = clients_.erase(it);
      continue;
    }
    client.queue_.push_back(frame);
    client.bytes_ += frame.size();
    ++it;
  }
  wake_.notify_all();
}

void EventHub::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  for (auto& client : clients_) client->ended_ = true;
  clients_.clear();
  wake_.notify_all();
}

std::size_t EventHub::clients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

std::size_t EventHub::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

bool EventHub::Client::Next(std::string* out, int waitMs) {
  std::unique_lock<std::mutex> lock(hub_->mutex_);
  hub_->wake_.wait_for(lock, std::chrono::milliseconds(waitMs),
                       [this] { return ended_ || !queue_.empty(); });
  // The end counts before the queue: frames left over at Close are not delivered. A wait without
  // events returns true and leaves out unchanged.
  if (ended_) return false;
  for (std::string& frame : queue_) out->append(frame);
  queue_.clear();
  bytes_ = 0;
  return true;
}

void EventHub::Client::Leave() {
  std::lock_guard<std::mutex> lock(hub_->mutex_);
  ended_ = true;
  auto& list = hub_->clients_;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [this](const std::shared_ptr<Client>& c) { return c.get() == this; }),
             list.end());
}

}  // namespace qmxserve
