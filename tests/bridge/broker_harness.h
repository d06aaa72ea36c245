// A real MQTT broker for the bridge's tests: Debian's mosquitto on a free
// loopback port with a configuration this test writes (optionally a password
// file and TLS with certificates openssl makes now), a subscriber that keeps
// every message with its arrival time, and bridge processes to start and kill.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "simulator.h"

struct mosquitto;

namespace qmxtest {

using SteadyTime = std::chrono::steady_clock::time_point;

// Whether mosquitto, mosquitto_passwd and openssl are there to be run.
bool BrokerToolsPresent();

struct TlsFiles {
  std::string caFile;      // the CA that signed the server certificate
  std::string serverCert;  // for 127.0.0.1
  std::string serverKey;
  std::string otherCaFile;  // a CA that signed nothing of ours
};
// Makes a CA and a server certificate for 127.0.0.1 in dir with openssl.
bool MakeTlsFiles(const std::string& dir, TlsFiles* files, std::string* error);

struct BrokerOptions {
  std::map<std::string, std::string> users;  // user -> password; empty: anonymous
  const TlsFiles* tls = nullptr;             // set: the listener speaks TLS only
};

class Broker {
 public:
  Broker(std::string dir, BrokerOptions options);
  ~Broker();  // stops it
  // Starts mosquitto and waits until it takes connections.
  bool Start(std::string* error);
  void Stop();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Url() const;

 private:
  std::string dir_;
  BrokerOptions options_;
  int port_ = 0;
  pid_t pid_ = -1;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
  SteadyTime arrived;
};

// A subscriber to '#' on the broker, over libmosquitto.
class Subscriber {
 public:
  struct Options {
    std::string username;
    std::string password;
    const TlsFiles* tls = nullptr;
    std::string filter = "#";
  };
  Subscriber(int port, Options options);
  Subscriber(int port) : Subscriber(port, Options{}) {}
  ~Subscriber();
  // Connects and subscribes; false when it could not within the time.
  bool Connect(int timeoutMs = 5000);

  std::vector<Message> Messages() const;
  std::vector<Message> On(const std::string& topic) const;
  std::optional<Message> Last(const std::string& topic) const;
  // Waits until a message on topic satisfies accept (checking those that
  // arrived already too); returns it.
  // Only messages from index since on (see Mark) count.
  std::optional<Message> WaitFor(const std::string& topic,
                                 const std::function<bool(const Message&)>& accept, int timeoutMs,
                                 std::size_t since = 0);
  // The same for the payload of a JSON message.
  std::optional<nlohmann::json> WaitForJson(
      const std::string& topic, const std::function<bool(const nlohmann::json&)>& accept,
      int timeoutMs, std::size_t since = 0);
  std::optional<Message> WaitForPayload(const std::string& topic, const std::string& payload,
                                        int timeoutMs, std::size_t since = 0);
  // The number of messages so far: a mark for "from now on".
  std::size_t Mark() const;
  bool Publish(const std::string& topic, const std::string& payload, bool retain = false);
  void Clear();

 private:
  static void OnMessage(struct mosquitto*, void* self, const void* message);
  int port_;
  Options options_;
  struct mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Message> messages_;
  bool connected_ = false;
};

// A qmx process, output to a file (no pipe that could fill up).
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& logFile);
  ~Process();  // SIGKILL when still running
  pid_t pid() const { return pid_; }
  void Signal(int signal);
  // Exit code (128 + signal when killed), or -1 when it did not end in time.
  int Wait(int timeoutMs);
  bool running();
  std::string Log() const;
  // Processor time used so far (user + system), in seconds; from /proc.
  double CpuSeconds() const;

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
  std::string logFile_;
};

double ProcessCpuSeconds(pid_t pid);
std::string QmxBinary();

// The value records of an answer to the list read 0x4104 (a whole frame with
// its checksum): id, type and the value bytes.
struct ListRecord {
  std::uint16_t id = 0;
  std::uint8_t type = 0;
  std::vector<std::uint8_t> value;
};
std::vector<ListRecord> ListAnswerRecords(const std::vector<std::uint8_t>& frame);
// A UInt32 value record's number.
std::uint32_t Le32(const std::vector<std::uint8_t>& value);

// A counter the simulator changes by itself: UInt32, one step each periodMs.
qmxsim::Variable CounterVariable(std::uint16_t id, std::int64_t periodMs, std::uint32_t start);

}  // namespace qmxtest
