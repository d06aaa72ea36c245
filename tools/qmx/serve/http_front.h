// The HTTP side of qmx serve: the page and its files, the event stream, the
// state, the trend's CSV and the actions, each behind the access rules.
#pragma once

#include <memory>
#include <string>

#include "serve/access.h"

namespace qmxsim {
class Simulator;
}

namespace qmxserve {

class EventHub;
class LineKeeper;

class HttpFront {
 public:
  HttpFront(LineKeeper& keeper, EventHub& hub, AccessPolicy policy, qmxsim::Simulator* sim);
  ~HttpFront();
  // Binds host:port (port 0: a free one); false with error() when it cannot.
  bool Bind(const std::string& host, unsigned port);
  unsigned port() const;
  const std::string& error() const;
  // Serves on a thread of its own until Stop().
  void Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool started_ = false;
};

}  // namespace qmxserve
