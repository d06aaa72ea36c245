// The bridge's connection to the broker, over libmosquitto. The client's own
// thread does the network work and the reconnection with back-off; the
// bridge's thread only hands messages over and takes events out, so a broker
// that is slow or away never holds up the serial line.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qmxbridge {

struct MqttOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  int protocol = 4;  // 4 = MQTT 3.1.1, 5 = MQTT 5
  std::string clientId;
  std::string username;
  std::string password;
  bool tls = false;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  bool tlsInsecure = false;
  int keepaliveSeconds = 10;
  int reconnectMinSeconds = 1;
  int reconnectMaxSeconds = 30;
  // Messages that arrive: a payload above maxPayload is not kept (the event
  // says its size); beyond maxQueuedBytes waiting, messages are dropped.
  std::size_t maxPayload = 64 * 1024;
  std::size_t maxQueuedBytes = 8u << 20;
  // The last will: published by the broker when the connection breaks.
  std::string willTopic;
  std::string willPayload;
};

struct MqttEvent {
  enum class Kind { Connected, Refused, Lost, Message };
  Kind kind = Kind::Message;
  // Refused: the CONNACK code (3.1.1) or reason code (5). Lost: the client's
  // error number, or -1 for a connection attempt that failed.
  int code = 0;
  std::string text;  // what the code means
  std::string topic;
  std::string payload;
  bool retained = false;  // a message the broker kept, not one sent just now
  std::size_t payloadSize = 0;
  bool oversized = false;  // payloadSize above the limit; payload left empty
};

class MqttLink {
 public:
  explicit MqttLink(MqttOptions options);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Sets the client up and starts connecting in the background; false (with
  // a message) when the options cannot be used (TLS files, out of memory).
  bool Start(std::string* error);
  // Publishes a last message (the bridge's own "offline"), waits a little for
  // its acknowledgement, disconnects and stops the client's thread. Without
  // the acknowledgement the connection is dropped without a DISCONNECT (or,
  // with MQTT 5, one that asks for the will), so the broker publishes the
  // last will instead.
  void Stop(const std::string& topic, const std::string& payload, int waitMs = 2000);

  bool connected() const { return connected_.load(); }
  // Hands a message to the client; false while not connected. The bridge
  // uses QoS 1 throughout, which the acknowledgement count relies on.
  bool Publish(const std::string& topic, const std::string& payload, int qos, bool retain);
  bool Subscribe(const std::string& filter, int qos);
  // QoS 1 messages handed over and not yet acknowledged by the broker.
  int unacknowledged() const { return unacknowledged_.load(); }
  // Messages dropped on arrival because too many bytes were waiting.
  std::uint64_t droppedMessages() const { return droppedMessages_.load(); }

  // Waits at most ms for an event or a Wake, then returns all events that arrived.
  std::vector<MqttEvent> TakeEvents(int waitMs);
  // Ends the wait of TakeEvents (or the next one) without an event: news from elsewhere.
  void Wake();

 private:
  static void OnConnect(struct mosquitto*, void* self, int rc, int flags,
                        const mosquitto_property*);
  static void OnDisconnect(struct mosquitto*, void* self, int rc, const mosquitto_property*);
  static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message,
                        const mosquitto_property*);
  static void OnPublish(struct mosquitto*, void* self, int mid, int rc, const mosquitto_property*);
  void Push(MqttEvent event);
  void Abandon();

  MqttOptions options_;
  struct mosquitto* client_ = nullptr;
  bool looping_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<int> unacknowledged_{0};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<MqttEvent> events_;
  bool woken_ = false;
  std::size_t queuedBytes_ = 0;
  std::atomic<std::uint64_t> droppedMessages_{0};
};

// "not authorised", "bad user name or password", ... for a CONNACK code
// (MQTT 3.1.1) or reason code (MQTT 5).
std::string RefusalText(int protocol, int code);

}  // namespace qmxbridge
