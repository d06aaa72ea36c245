/*
 * Serves HTTP with one thread per connection and a deadline on what a client sends. AcceptLoop
 * holds each new socket against the total and per-address limits, then Serve runs the library's
 * process_request over a DeadlineStream, one request after another. The thread-local pointer
 * current lets the static calls made by handlers reach the stream of their own thread. mutex_
 * guards open_, perClient_ and workers_, which the accept thread, the workers and Stop share.
 * Listen must come before Start.
 */
#include "serve/guarded_server.h"

#include <algorithm>

#include "os/os.h"

namespace qmxserve {

namespace {

using Clock = std::chrono::steady_clock;

// A connection's socket with the deadlines of the request being read.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int socket, const GuardedServer::Limits& limits)
      : socket_(socket), limits_(limits) {}

  void BeginRequest() {
    // A fixed point in time, not a timeout per read: bytes that trickle in do not push it back.
    deadline_ = Clock::now() + limits_.headerDeadline;
    reading_ = true;
    readBytes_ = 0;
    closeAfter_ = false;
  }
  // Replaces the header's deadline: with the defaults, headers complete after 2 s still leave the
  // body a full 10 s.
  void BeginBody() { deadline_ = Clock::now() + limits_.bodyDeadline; }
  void StopReading() { reading_ = false; }
  void CloseAfter() { closeAfter_ = true; }
  bool closeAfter() const { return closeAfter_; }

  bool is_readable() const override { return Wait(false) == 1; }
  bool is_writable() const override {
    return qmxcli::os::WaitSocket(socket_, true, static_cast<int>(limits_.writeTimeout.count())) ==
           1;
  }
  ssize_t read(char* ptr, std::size_t size) override {
    if (!reading_ || readBytes_ >= limits_.requestBytes) return -1;
    if (Wait(false) != 1) return -1;
    // Cuts the read to the rest of the budget: with 262144 bytes allowed and 262000 read, at most
    // 144 are asked for.
    size = std::min(size, limits_.requestBytes - readBytes_);
    const long got = qmxcli::os::ReadSocket(socket_, ptr, size);
    if (got > 0) readBytes_ += static_cast<std::size_t>(got);
    return got;
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    for (;;) {
      if (!is_writable()) return -1;
      const long sent = qmxcli::os::WriteSocket(socket_, ptr, size);
      // Zero means nothing was taken, so it waits again; a partial count or an error goes back to
      // the caller.
      if (sent != 0) return sent;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    qmxcli::os::SocketAddress(socket_, true, &ip, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    qmxcli::os::SocketAddress(socket_, false, &ip, &port);
  }
  socket_t socket() const override { return socket_; }

 private:
  // Waits for the socket until the request's deadline.
  int Wait(bool forWrite) const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return 0;
    return qmxcli::os::WaitSocket(socket_, forWrite, static_cast<int>(left));
  }

  int socket_;
  const GuardedServer::Limits& limits_;
  Clock::time_point deadline_{};
  bool reading_ = true;
  bool closeAfter_ = false;
  std::size_t readBytes_ = 0;
};

// Null on a thread that serves no connection; the static calls then do nothing.
thread_local DeadlineStream* current = nullptr;

}  // namespace

GuardedServer::GuardedServer(Limits limits) : limits_(limits) {}

GuardedServer::~GuardedServer() {
  Stop();
}

bool GuardedServer::Listen(const std::string& host, unsigned port, std::string* error) {
  listener_ = qmxcli::os::ListenTcp(host, port, limits_.backlog, &port_, error);
  // The library's streamed answers go on while its own socket is valid.
  svr_sock_ = listener_;
  return listener_ >= 0;
}

void GuardedServer::Start() {
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void GuardedServer::Stop() {
  // The first call does the work; a later one, such as the destructor's after an explicit Stop,
  // returns here.
  if (stopping_.exchange(true)) return;
  // Streamed answers end at their next chunk.
  svr_sock_ = -1;
  // Joined before the sockets are walked, so that no new connection joins open_ or workers_
  // afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Threads blocked on a connection return at once.
    std::lock_guard<std::mutex> lock(mutex_);
    for (int socket : open_) qmxcli::os::ShutdownSocket(socket);
  }
  ReapWorkers(true);
  if (listener_ >= 0) qmxcli::os::CloseSocket(listener_);
  listener_ = -1;
}

void GuardedServer::BodyBegins() {
  if (current) current->BeginBody();
}

void GuardedServer::AnswerStreams() {
  if (current) current->StopReading();
}

void GuardedServer::CloseAfter() {
  if (current) current->CloseAfter();
}

void GuardedServer::ReapWorkers(bool all) {
  std::list<std::unique_ptr<Worker>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto at = workers_.begin(); at != workers_.end();) {
      if (all || (*at)->done.load()) {
        finished.push_back(std::move(*at));
        at = workers_.erase(at);
      } else {
        ++at;
      }
    }
  }
  // Joined without the lock: Serve needs mutex_ to sign its socket off, and a join that held it
  // would wait forever.
  for (auto& worker : finished) worker->thread.join();
}

void GuardedServer::Refuse(int socket, const char* reason) {
  // A new connection's send buffer is empty: this never waits.
  const std::string body = std::string("{\"ok\":false,\"error\":\"") + reason + "\"}";
  const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nRetry-After: 1\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  qmxcli::os::WriteSocket(socket, answer.data(), answer.size());
  qmxcli::os::ShutdownSocket(socket);
  qmxcli::os::CloseSocket(socket);
}

void GuardedServer::AcceptLoop() {
  while (!stopping_.load()) {
    ReapWorkers(false);
    std::string peer;
    const int socket = qmxcli::os::AcceptTcp(listener_, 200, &peer);
    if (socket < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_.size() >= limits_.connections) {
      Refuse(socket, "too many connections");
      continue;
    }
    // A new address starts at zero; Serve erases the entry again with the address's last
    // connection.
    std::size_t& mine = perClient_[peer];
    if (mine >= limits_.connectionsPerClient) {
      Refuse(socket, "too many connections from this address");
      continue;
    }
    ++mine;
    open_.insert(socket);
    auto worker = std::make_unique<Worker>();
    // The Worker lives on the heap, so this pointer stays valid when the unique_ptr moves into the
    // list.
    Worker* self = worker.get();
    worker->thread = std::thread([this, socket, peer, self] {
      Serve(socket, peer);
      self->done.store(true);
    });
    workers_.push_back(std::move(worker));
  }
}

void GuardedServer::Serve(int socket, const std::string& peer) {
  DeadlineStream stream(socket, limits_);
  current = &stream;
  for (std::size_t served = 0; served < limits_.requestsPerConnection && !stopping_.load();
       ++served) {
    // The first request's header deadline runs from the connection on; a
    // kept-alive connection may wait idle before its next one.
    if (served > 0 &&
        qmxcli::os::WaitSocket(socket, false, static_cast<int>(limits_.idle.count())) != 1) {
      break;
    }
    stream.BeginRequest();
    bool closed = false;
    // With the default of 1000 this is true at served = 999, and the library is told to close
    // after that answer.
    const bool last = served + 1 == limits_.requestsPerConnection;
    const bool ok = process_request(stream, last, closed, nullptr);
    if (!ok || closed || stream.closeAfter()) break;
  }
  current = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Signed off before the socket is closed: the system may give the same number to the next
    // connection, which Stop and open_ must not mix up with this one.
    open_.erase(socket);
    auto mine = perClient_.find(peer);
    if (mine != perClient_.end() && --mine->second == 0) perClient_.erase(mine);
  }
  qmxcli::os::ShutdownSocket(socket);
  qmxcli::os::CloseSocket(socket);
}

}  // namespace qmxserve
