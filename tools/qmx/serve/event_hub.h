// The page's event stream: the line keeper publishes events, each browser
// connection takes them from a queue of its own. Publishing never waits for a
// connection: a connection whose queue is full (a slow or stalled browser) is
// dropped, and its browser reconnects and starts over from the current state.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qmxserve {

class EventHub {
 public:
  struct Limits {
    std::size_t queuedEvents = 512;
    std::size_t queuedBytes = 4 << 20;
    std::size_t clients = 32;
  };
  EventHub() = default;
  explicit EventHub(Limits limits) : limits_(limits) {}

  class Client;
  // A new connection: its first event is the current state (made by the
  // function given to SetStateMaker, under the hub's lock, so that no event
  // falls between the state and the queue). Null when there are too many.
  std::shared_ptr<Client> Connect();
  // Under the hub's lock: the state a new connection starts from.
  void SetStateMaker(std::function<std::string()> maker);

  // Queues one event ("event: NAME\ndata: ...\n\n") for every connection;
  // update (when given) changes the state for later connections first.
  void Publish(const std::string& name, const std::string& data,
               const std::function<void()>& update = {});
  // Ends every connection (their Next returns false).
  void Close();

  std::size_t clients() const;
  // Connections dropped because they did not keep up.
  std::size_t dropped() const;

  class Client {
   public:
    // Waits at most waitMs for events; appends them to out. False when the
    // connection is to end (dropped or the hub closed).
    bool Next(std::string* out, int waitMs);
    void Leave();

   private:
    friend class EventHub;
    EventHub* hub_ = nullptr;
    std::vector<std::string> queue_;
    std::size_t bytes_ = 0;
    bool ended_ = false;
  };

 private:
  static std::string Frame(const std::string& name, const std::string& data);
  Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::function<std::string()> stateMaker_;
  std::size_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace qmxserve
