/*
 * Keeps one libmosquitto client connected to the broker and turns what its callbacks report into
 * events for another thread to collect. Start sets the options before the network thread runs,
 * then connects in the background. From there the callbacks update connected_ and unacknowledged_
 * and queue events through Push, while TakeEvents empties that queue under the same mutex. Publish
 * hands messages over only while connected_ is set. Stop ends the session so that either its last
 * message or the broker's will is published, and the destructor falls back to Abandon when the
 * thread is still running.
 */
#include "bridge/mqtt_link.h"

#include <chrono>
#include <thread>

#include "os/os.h"

namespace qmxbridge {

namespace {

// libmosquitto keeps process-wide state (its TLS set-up); set it up once.
struct LibraryInit {
  LibraryInit() { mosquitto_lib_init(); }
  ~LibraryInit() { mosquitto_lib_cleanup(); }
};

void EnsureLibrary() {
  // A function-local static is built once even when several threads arrive together; its clean-up
  // runs at program exit.
  static LibraryInit init;
}

}  // namespace

// The same refusal has different numbers in the two protocols, so the protocol picks the table
// first: a bad password is 4 in MQTT 3.1.1 and 134 in MQTT 5.
std::string RefusalText(int protocol, int code) {
  if (protocol == 5) {
    switch (code) {
      case 134:
        return "bad user name or password";
      case 135:
        return "not authorised";
      default:
        return mosquitto_reason_string(code);
    }
  }
  switch (code) {
    case 4:
      return "bad user name or password";
    case 5:
      return "not authorised";
    default:
      return mosquitto_connack_string(code);
  }
}

MqttLink::MqttLink(MqttOptions options) : options_(std::move(options)) {}

MqttLink::~MqttLink() {
  // Not stopped: something failed. No DISCONNECT, so the will is published.
  if (client_ && looping_) Abandon();
  if (client_) mosquitto_destroy(client_);
}

// Ends the connection so that the broker still publishes the will. MQTT 3.1.1 cannot ask for that
// in a DISCONNECT, so there the connection just breaks.
void MqttLink::Abandon() {
  if (options_.protocol == 5 && connected_.load()) {
    // 0x04: disconnect with the will message.
    mosquitto_disconnect_v5(client_, 4, nullptr);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // OnDisconnect clears connected_ on the client's thread. The wait gives the DISCONNECT time to
    // go out before the thread is stopped by force, but lasts at most 500 ms.
    while (connected_.load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Stopping the thread without a DISCONNECT; destroying the client closes
  // the socket, which the broker takes as a broken connection.
  mosquitto_loop_stop(client_, true);
  looping_ = false;
  connected_.store(false);
}

bool MqttLink::Start(std::string* error) {
  EnsureLibrary();
  // Without a client id the library makes one up, which it allows only with a clean session (the
  // true). The last argument comes back as self in the callbacks.
  client_ =
      mosquitto_new(options_.clientId.empty() ? nullptr : options_.clientId.c_str(), true, this);
  if (!client_) {
    *error = "cannot create the MQTT client";
    return false;
  }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION,
                       options_.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_connect_v5_callback_set(client_, OnConnect);
  mosquitto_disconnect_v5_callback_set(client_, OnDisconnect);
  mosquitto_message_v5_callback_set(client_, OnMessage);
  mosquitto_publish_v5_callback_set(client_, OnPublish);
  // The client says why a connection attempt failed (a TLS handshake, for
  // one) only in its log.
  mosquitto_log_callback_set(client_,
                             [](struct mosquitto*, void* self, int level, const char* text) {
                               if (!(level & MOSQ_LOG_ERR) || !text) return;
                               MqttEvent event;
                               event.kind = MqttEvent::Kind::Lost;
                               event.code = -1;
                               event.text = text;
                               static_cast<MqttLink*>(self)->Push(std::move(event));
                             });
  int rc = MOSQ_ERR_SUCCESS;
  if (!options_.username.empty()) {
    rc = mosquitto_username_pw_set(client_, options_.username.c_str(),
                                   options_.password.empty() ? nullptr : options_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = std::string("user name: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  // The will travels in the CONNECT packet, so it has to be set before connecting. It is retained,
  // so later subscribers find it too.
  if (!options_.willTopic.empty()) {
    rc = mosquitto_will_set(client_, options_.willTopic.c_str(),
                            static_cast<int>(options_.willPayload.size()),
                            options_.willPayload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = std::string("last will: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  if (options_.tls) {
    if (options_.caFile.empty()) {
      *error = "TLS needs a CA file (--ca or broker.ca)";
      return false;
    }
    // Checked here so that the message can name the file; an empty certificate or key path means
    // that none is used.
    for (const std::string* file : {&options_.caFile, &options_.certFile, &options_.keyFile}) {
      if (!file->empty() && !qmxcli::os::CanRead(*file)) {
        *error = "cannot read the TLS file " + *file;
        return false;
      }
    }
    rc = mosquitto_tls_set(client_, options_.caFile.c_str(), nullptr,
                           options_.certFile.empty() ? nullptr : options_.certFile.c_str(),
                           options_.keyFile.empty() ? nullptr : options_.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = "TLS files (" + options_.caFile + "): " + mosquitto_strerror(rc);
      return false;
    }
    if (options_.tlsInsecure) mosquitto_tls_insecure_set(client_, true);
  }
  mosquitto_reconnect_delay_set(client_, static_cast<unsigned>(options_.reconnectMinSeconds),
                                static_cast<unsigned>(options_.reconnectMaxSeconds), true);
  rc = mosquitto_loop_start(client_);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("MQTT client thread: ") + mosquitto_strerror(rc);
    return false;
  }
  // Set before the connection attempt: if that fails below, the destructor still knows that there
  // is a thread to stop.
  looping_ = true;
  // A broker that is not there yet is no error: the client's thread keeps
  // trying with the back-off. Nor is a failed TLS handshake, which may happen
  // within this call or later on the client's thread: either way the log
  // callback gives the reason and the client tries again.
  rc = mosquitto_connect_async(client_, options_.host.c_str(), options_.port,
                               options_.keepaliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO && rc != MOSQ_ERR_NO_CONN &&
      rc != MOSQ_ERR_CONN_REFUSED && rc != MOSQ_ERR_TLS) {
    *error = options_.host + ": " + mosquitto_strerror(rc);
    return false;
  }
  return true;
}

// Does nothing when the thread is not running, so a second call is harmless. With an empty topic
// there is nothing to deliver and the clean DISCONNECT follows at once; with a topic but no
// connection it goes to Abandon.
void MqttLink::Stop(const std::string& topic, const std::string& payload, int waitMs) {
  if (!client_ || !looping_) return;
  bool delivered = topic.empty();
  if (connected_.load() && !topic.empty()) {
    int mid = 0;
    if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, true) == MOSQ_ERR_SUCCESS) {
      unacknowledged_.fetch_add(1);
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
      // The count covers earlier messages as well, so this waits for all of them and not just the
      // last one. A break ends the wait early, which is why connected_ is tested again afterwards.
      while (unacknowledged_.load() > 0 && connected_.load() &&
             std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      delivered = unacknowledged_.load() == 0 && connected_.load();
    }
  }
  if (!delivered) return Abandon();
  // A clean DISCONNECT: the broker drops the last will, "offline" is there.
  mosquitto_disconnect(client_);
  // Without force this waits for the thread to end by itself, which it does only because the
  // disconnect was asked for first.
  mosquitto_loop_stop(client_, false);
  looping_ = false;
  connected_.store(false);
}

bool MqttLink::Publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  if (!connected_.load()) return false;
  int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) return false;
  if (qos > 0) unacknowledged_.fetch_add(1);
  return true;
}

// True means that the request was handed over, not that the broker granted it. The session is
// clean, so filters must be subscribed again after each Connected event.
bool MqttLink::Subscribe(const std::string& filter, int qos) {
  return mosquitto_subscribe(client_, nullptr, filter.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

std::vector<MqttEvent> MqttLink::TakeEvents(int waitMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A Wake that came before this call left woken_ set, so the wait is skipped and the news is not
  // lost. Several Wakes before one call count as one.
  if (events_.empty() && !woken_ && waitMs > 0) {
    arrived_.wait_for(lock, std::chrono::milliseconds(waitMs),
                      [this] { return !events_.empty() || woken_; });
  }
  woken_ = false;
  std::vector<MqttEvent> taken(std::make_move_iterator(events_.begin()),
                               std::make_move_iterator(events_.end()));
  events_.clear();
  queuedBytes_ = 0;
  return taken;
}

void MqttLink::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  arrived_.notify_one();
}

void MqttLink::Push(MqttEvent event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t size = event.payload.size() + event.topic.size();
    // Only messages can be dropped; connection events always get in, so the reader does not miss a
    // change of state. With a limit of 100 and 90 bytes waiting, a message of 10 bytes is kept and
    // one of 11 is dropped.
    if (event.kind == MqttEvent::Kind::Message && queuedBytes_ + size > options_.maxQueuedBytes) {
      droppedMessages_.fetch_add(1);
      return;
    }
    queuedBytes_ += size;
    events_.push_back(std::move(event));
  }
  arrived_.notify_one();
}

void MqttLink::OnConnect(struct mosquitto*, void* self, int rc, int, const mosquitto_property*) {
  auto* link = static_cast<MqttLink*>(self);
  MqttEvent event;
  event.code = rc;
  if (rc == 0) {
    // Messages handed over before the break are sent again by the client;
    // their acknowledgements may or may not come, so the count starts over.
    link->unacknowledged_.store(0);
    // Set after the count is cleared: Publish adds to the count only once this is true, so the
    // reset cannot wipe out a message of the new connection.
    link->connected_.store(true);
    event.kind = MqttEvent::Kind::Connected;
  } else {
    event.kind = MqttEvent::Kind::Refused;
    event.text = RefusalText(link->options_.protocol, rc);
  }
  link->Push(std::move(event));
}

void MqttLink::OnDisconnect(struct mosquitto*, void* self, int rc, const mosquitto_property*) {
  auto* link = static_cast<MqttLink*>(self);
  // The exchange reads and clears the flag in one step; the old value tells a lost connection from
  // an attempt that never got through.
  const bool was = link->connected_.exchange(false);
  MqttEvent event;
  event.kind = MqttEvent::Kind::Lost;
  event.code = was ? rc : -1;  // -1: an attempt of the back-off that failed
  event.text = rc == 0 ? "disconnected" : mosquitto_strerror(rc);
  link->Push(std::move(event));
}

void MqttLink::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message,
                         const mosquitto_property*) {
  auto* link = static_cast<MqttLink*>(self);
  MqttEvent event;
  event.kind = MqttEvent::Kind::Message;
  event.topic = message->topic ? message->topic : "";
  event.retained = message->retain;
  event.payloadSize = message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0;
  // A payload of exactly maxPayload is still kept: by default 65536 bytes pass and 65537 do not.
  // An oversized message still gives an event, with its size but no content.
  event.oversized = event.payloadSize > link->options_.maxPayload;
  if (message->payload && message->payloadlen > 0 && !event.oversized) {
    // Copied, because the library frees the message once the callback returns.
    event.payload.assign(static_cast<const char*>(message->payload),
                         static_cast<std::size_t>(message->payloadlen));
  }
  link->Push(std::move(event));
}

void MqttLink::OnPublish(struct mosquitto*, void* self, int, int, const mosquitto_property*) {
  auto* link = static_cast<MqttLink*>(self);
  // The bridge publishes with QoS 1 only; after a reconnection the count has
  // started over while older acknowledgements still come: keep it at 0 or more.
  int current = link->unacknowledged_.load();
  // A failed exchange loads the present count into current, so a Publish in between is not lost:
  // if 2 was read and the count is now 3, the next round makes it 2.
  while (current > 0 && !link->unacknowledged_.compare_exchange_weak(current, current - 1)) {
  }
}

}  // namespace qmxbridge
