// The HTTP server of qmx serve: cpp-httplib reads and routes the requests,
// the listening socket, the accept loop and the connections are ours. The
// library as Debian builds it listens with a backlog of 5, serves from a
// fixed pool and times out each read on its own, so a client that sends a
// byte every few seconds would hold a worker for as long as it likes; here a
// request's header and body must each arrive within a deadline, every
// connection has a thread of its own, and the connections of one client and
// of all are bounded (the ones beyond get 503 at once).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace qmxserve {

class GuardedServer : public httplib::Server {
 public:
  struct Limits {
    int backlog = 256;
    std::size_t connections = 128;                   // open at once, all clients
    std::size_t connectionsPerClient = 16;           // from one address
    std::chrono::milliseconds headerDeadline{5000};  // request line and headers
    std::chrono::milliseconds bodyDeadline{10000};
    std::chrono::milliseconds idle{5000};  // between requests of one connection
    std::chrono::milliseconds writeTimeout{5000};
    std::size_t requestBytes = 256 * 1024;  // read for one request, header and body
    std::size_t requestsPerConnection = 1000;
  };

  GuardedServer() : GuardedServer(Limits{}) {}
  explicit GuardedServer(Limits limits);
  ~GuardedServer() override;

  // Listens on host:port (0: a free one); false with error when it cannot.
  bool Listen(const std::string& host, unsigned port, std::string* error);
  unsigned port() const { return port_; }
  // Accepts on a thread of its own until Stop().
  void Start();
  void Stop();

  // For the handlers, on the thread that serves the request:
  // the headers are read, the body's deadline begins;
  static void BodyBegins();
  // the answer is a stream that lasts (no more reads are due);
  static void AnswerStreams();
  // the connection ends after this answer (a body left unread).
  static void CloseAfter();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Serve(int socket, const std::string& peer);
  void Refuse(int socket, const char* reason);
  void ReapWorkers(bool all);

  Limits limits_;
  int listener_ = -1;
  unsigned port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, std::size_t> perClient_;
  std::set<int> open_;
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace qmxserve
