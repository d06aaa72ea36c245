/*
 * Runs a real mosquitto broker, an MQTT client and the qmx program as a test's surroundings, and
 * decodes protocol frames for it. Broker and Process both start their child through SpawnTo, send
 * its output to a log file and reap it themselves, with a pid of -1 meaning that there is none. A
 * Subscriber must Connect before it publishes; from then on the mosquitto thread appends messages
 * to a list under a mutex, and the test's thread searches that list or waits on a condition
 * variable for it to grow. A position taken with Mark lets a wait ignore what arrived earlier.
 */
#include "broker_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qmxtest {

namespace {

struct MosquittoInit {
  MosquittoInit() { mosquitto_lib_init(); }
};

// The library must be initialised before its first client is made. The function-local static does
// so once, on the first call, even if several threads arrive together.
void EnsureMosquitto() {
  static MosquittoInit init;
}

bool Executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

// Searches fixed directories instead of PATH, since the sbin directories, where a broker is
// commonly installed, are often not on an ordinary user's PATH. An empty result means not found.
std::string Which(const std::string& name) {
  for (const char* dir :
       {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    if (Executable(dir + name)) return dir + name;
  }
  return "";
}

// Binding to port 0 makes the kernel pick a free port, and getsockname tells which. The socket is
// closed again so that the broker can bind the number itself. If either call fails the result is
// 0.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Probes with a real connection and drops it at once; success means that something is listening on
// the port.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Returns the child's pid to the parent, which then has to reap it. The child never returns from
// here: it either becomes the program or leaves with 127, the shell's code for a command that
// could not be run.
pid_t SpawnTo(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& logFile) {
  pid_t pid = fork();
  if (pid == 0) {
    // Append mode keeps the output of earlier runs, so a broker restarted in the same directory
    // adds to its log instead of erasing it.
    int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    // Nothing of the test's own: a simulator's terminal held open here
    // would keep its line alive after the test took it away.
    close_range(3, ~0U, 0);
    // Signals the test blocked must reach the child.
    sigset_t none;
    // A signal mask survives exec. Without this reset a child started by a test that blocks
    // SIGTERM would not react to it.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // These are added to the inherited environment and replace variables of the same name.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    // execv wants writable char pointers and a null at the end. The copies own the characters and
    // must outlive the pointer list, so no string may be added to them once the pointers are
    // taken.
    std::vector<std::string> copies = argv;
    std::vector<char*> pointers;
    for (std::string& arg : copies) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    // _exit skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run or be written a second time.
    _exit(127);
  }
  return pid;
}

// Gives the command's exit code, or -1 if the shell was ended by a signal, so that 0 alone means
// success.
int Run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

bool BrokerToolsPresent() {
  return !Which("mosquitto").empty() && !Which("mosquitto_passwd").empty() &&
         !Which("openssl").empty();
}

// Builds a CA, a server certificate signed by it, and a second CA that has signed nothing here,
// for tests in which the broker's certificate must be refused. On failure the error names the
// step, and openssl's own words are in openssl.log in the same directory.
bool MakeTlsFiles(const std::string& dir, TlsFiles* files, std::string* error) {
  const std::string log = Quote(dir + "/openssl.log");
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  auto d = [&](const std::string& name) { return Quote(dir + "/" + name); };
  std::ofstream(dir + "/server.ext") << "subjectAltName=IP:127.0.0.1\n";
  // The order matters: the third step signs with the CA made by the first and reads the request
  // written by the second. The -nodes option leaves the keys without a passphrase, as nobody is
  // there to type one.
  const std::vector<std::string> steps = {
      "openssl req -x509 " + key + " -keyout " + d("ca.key") + " -out " + d("ca.crt") +
          " -days 2 -subj '/CN=qmx test CA'",
      "openssl req " + key + " -keyout " + d("server.key") + " -out " + d("server.csr") +
          " -subj '/CN=127.0.0.1'",
      "openssl x509 -req -in " + d("server.csr") + " -CA " + d("ca.crt") + " -CAkey " +
          d("ca.key") + " -CAcreateserial -out " + d("server.crt") + " -days 2 -extfile " +
          d("server.ext"),
      "openssl req -x509 " + key + " -keyout " + d("other-ca.key") + " -out " + d("other-ca.crt") +
          " -days 2 -subj '/CN=another CA'",
  };
  for (const std::string& step : steps) {
    if (Run(step + " >>" + log + " 2>&1") != 0) {
      *error = "openssl failed: " + step;
      return false;
    }
  }
  files->caFile = dir + "/ca.crt";
  files->serverCert = dir + "/server.crt";
  files->serverKey = dir + "/server.key";
  files->otherCaFile = dir + "/other-ca.crt";
  return true;
}

Broker::Broker(std::string dir, BrokerOptions options)
    : dir_(std::move(dir)), options_(std::move(options)) {}

Broker::~Broker() {
  Stop();
}

std::string Broker::Url() const {
  return std::string(options_.tls ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port_);
}

// Writes a new configuration, starts the broker and returns only once it accepts connections, so a
// client may connect right after a true result. On false the error says which stage failed.
bool Broker::Start(std::string* error) {
  const std::string binary = Which("mosquitto");
  if (binary.empty()) {
    *error = "mosquitto is not installed";
    return false;
  }
  // The port stays the same over a restart, as a broker's address does.
  if (port_ == 0) port_ = FreeLoopbackPort();
  std::ostringstream conf;
  conf << "listener " << port_ << " 127.0.0.1\n";
  conf << "persistence false\n";
  // Run as root, mosquitto would switch to its own user and lose the files.
  if (getuid() == 0) conf << "user root\n";
  if (options_.users.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    const std::string passwd = dir_ + "/passwd";
    // The file is built anew on each start. With the old one gone, the first user finds no file
    // and gets -c, which creates it; later users must go without -c, since it would overwrite the
    // entries already made.
    std::remove(passwd.c_str());
    for (const auto& [user, password] : options_.users) {
      std::string command = Which("mosquitto_passwd") + " -b " +
                            (Executable(passwd) || std::ifstream(passwd) ? "" : "-c ") +
                            Quote(passwd) + " " + Quote(user) + " " + Quote(password) + " >>" +
                            Quote(dir_ + "/passwd.log") + " 2>&1";
      if (Run(command) != 0) {
        *error = "mosquitto_passwd failed";
        return false;
      }
    }
    conf << "allow_anonymous false\npassword_file " << passwd << "\n";
  }
  if (options_.tls) {
    conf << "cafile " << options_.tls->caFile << "\ncertfile " << options_.tls->serverCert
         << "\nkeyfile " << options_.tls->serverKey << "\n";
  }
  const std::string confFile = dir_ + "/mosquitto.conf";
  std::ofstream(confFile) << conf.str();
  pid_ = SpawnTo({binary, "-c", confFile}, {}, dir_ + "/mosquitto.log");
  // Polls for up to about five seconds, 250 rounds of 20 ms. Looking for the child's end in each
  // round makes a bad configuration fail at once, with the broker's log as the error.
  for (int i = 0; i < 250; ++i) {
    if (Accepts(port_)) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has just been reaped, so its pid may be given to another process; -1 keeps Stop
      // from signalling it.
      pid_ = -1;
      std::ifstream in(dir_ + "/mosquitto.log");
      std::stringstream text;
      text << in.rdbuf();
      *error = "mosquitto ended: " + text.str();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "mosquitto takes no connections on port " + std::to_string(port_);
  return false;
}

// Asks with SIGTERM, waits about five seconds and then kills. Both ways reap the child and reset
// the pid, so a second call, such as the destructor's after an explicit Stop, does nothing. The
// port is kept for the next Start.
void Broker::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Subscriber::Subscriber(int port, Options options) : port_(port), options_(std::move(options)) {}

Subscriber::~Subscriber() {
  if (client_) {
    // The loop thread ends by itself after the disconnect; cancelling it
    // instead can leave what it was allocating at that moment unfreed.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
}

// Runs on the mosquitto thread. The library frees the message after the callback, so topic and
// payload are copied. The copy is made before the lock is taken, which keeps the locked part
// short.
void Subscriber::OnMessage(struct mosquitto*, void* self, const void* raw) {
  auto* subscriber = static_cast<Subscriber*>(self);
  const auto* message = static_cast<const mosquitto_message*>(raw);
  Message copy;
  copy.arrived = std::chrono::steady_clock::now();
  copy.topic = message->topic;
  copy.retained = message->retain;
  // An empty payload has a length of 0 and may come with a null pointer, so it is left as an empty
  // string.
  if (message->payloadlen > 0) {
    copy.payload.assign(static_cast<const char*>(message->payload),
                        static_cast<std::size_t>(message->payloadlen));
  }
  {
    std::lock_guard<std::mutex> lock(subscriber->mutex_);
    subscriber->messages_.push_back(std::move(copy));
  }
  subscriber->arrived_.notify_all();
}

// Returns true only after the broker has confirmed the subscription, not merely the connection, so
// a message published afterwards is not missed. A refused login never subscribes, and the call
// then fails when the timeout has passed.
bool Subscriber::Connect(int timeoutMs) {
  EnsureMosquitto();
  // A null id asks for a random one, which lets several subscribers share a broker. The library
  // allows that only together with a clean session, the second argument.
  client_ = mosquitto_new(nullptr, true, this);
  if (!client_) return false;
  if (!options_.username.empty()) {
    mosquitto_username_pw_set(client_, options_.username.c_str(), options_.password.c_str());
  }
  if (options_.tls)
    mosquitto_tls_set(client_, options_.tls->caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
  // The callbacks are set before connecting and before the loop thread starts, so none of them can
  // come too late for the first events.
  mosquitto_message_callback_set(
      client_, [](struct mosquitto* client, void* self, const mosquitto_message* message) {
        OnMessage(client, self, message);
      });
  mosquitto_connect_callback_set(client_, [](struct mosquitto* client, void* self, int rc) {
    if (rc != 0) return;
    auto* subscriber = static_cast<Subscriber*>(self);
    // Subscribing in the connect callback repeats it after a reconnect, which a clean session
    // needs because the broker forgets the old subscription.
    mosquitto_subscribe(client, nullptr, subscriber->options_.filter.c_str(), 1);
  });
  mosquitto_subscribe_callback_set(client_,
                                   [](struct mosquitto*, void* self, int, int, const int*) {
                                     auto* subscriber = static_cast<Subscriber*>(self);
                                     {
                                       // The flag changes under the mutex that the waiting Connect
                                       // holds while it tests it; otherwise the wake-up could fall
                                       // between its test and its sleep.
                                       std::lock_guard<std::mutex> lock(subscriber->mutex_);
                                       subscriber->connected_ = true;
                                     }
                                     subscriber->arrived_.notify_all();
                                   });
  if (mosquitto_connect(client_, "127.0.0.1", port_, 30) != MOSQ_ERR_SUCCESS) return false;
  if (mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return connected_; });
}

// Returns a copy, as the mosquitto thread may grow the list at any moment after the lock is gone.
std::vector<Message> Subscriber::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<Message> Subscriber::On(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Message> found;
  for (const Message& message : messages_) {
    if (message.topic == topic) found.push_back(message);
  }
  return found;
}

// Searches from the back, so the newest message of the topic wins; nullopt means none has arrived
// since the last Clear.
std::optional<Message> Subscriber::Last(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->topic == topic) return *it;
  }
  return std::nullopt;
}

// Looks at messages from index since onward, first those already there and then new ones, and
// returns the earliest that accept takes. accept runs with the mutex held, so it must not call
// methods of this Subscriber that lock it.
std::optional<Message> Subscriber::WaitFor(const std::string& topic,
                                           const std::function<bool(const Message&)>& accept,
                                           int timeoutMs, std::size_t since) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t checked = since;
  for (;;) {
    for (; checked < messages_.size(); ++checked) {
      if (messages_[checked].topic == topic && accept(messages_[checked])) {
        return messages_[checked];
      }
    }
    // Waiting releases the lock, so messages can arrive right at the deadline. The wait gives up
    // only if the time is over and nothing is left unchecked; otherwise it goes round once more.
    // checked keeps its place, so no message is tested twice.
    if (arrived_.wait_until(lock, end) == std::cv_status::timeout && checked == messages_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<nlohmann::json> Subscriber::WaitForJson(
    const std::string& topic, const std::function<bool(const nlohmann::json&)>& accept,
    int timeoutMs, std::size_t since) {
  auto found = WaitFor(
      topic,
      [&](const Message& message) {
        // With exceptions switched off, a payload that is no JSON yields a discarded value and is
        // passed over rather than ending the wait. The parse after the wait cannot throw, because
        // the same payload has already been parsed here.
        auto document = nlohmann::json::parse(message.payload, nullptr, false);
        return !document.is_discarded() && accept(document);
      },
      timeoutMs, since);
  if (!found) return std::nullopt;
  return nlohmann::json::parse(found->payload);
}

std::optional<Message> Subscriber::WaitForPayload(const std::string& topic,
                                                  const std::string& payload, int timeoutMs,
                                                  std::size_t since) {
  return WaitFor(
      topic, [&](const Message& message) { return message.payload == payload; }, timeoutMs, since);
}

// Take the mark before the action under test and pass it as since: with 5 messages stored the wait
// starts at index 5, so an older message with the same content cannot satisfy it.
std::size_t Subscriber::Mark() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_.size();
}

// True means that the library took the message, not that the broker has it. It goes out with QoS
// 1, so a test has to wait for its effect.
bool Subscriber::Publish(const std::string& topic, const std::string& payload, bool retain) {
  return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 1, retain) == MOSQ_ERR_SUCCESS;
}

// Marks are positions in this list, so a mark from before a Clear no longer fits and a new one has
// to be taken.
void Subscriber::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

std::string QmxBinary() {
  return std::string(QMX_BINARY_DIR) + "/qmx";
}

Process::Process(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& logFile)
    : logFile_(logFile) {
  // The program's full path comes first, since execv does not search PATH and the program expects
  // its own name as argument 0.
  std::vector<std::string> argv = {QmxBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = SpawnTo(argv, env, logFile);
}

// Kills without a chance to shut down; a test that wants an orderly end must use Signal and Wait
// first. The waitpid keeps a zombie from staying behind.
Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Process::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

// Asking also reaps: the first call after the end stores the exit code and clears the pid, so
// Signal can no longer hit a process that reuses it. An end by signal is coded as the shell does
// it, 128 plus the number, so SIGKILL gives 137.
bool Process::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  return true;
}

// Returns -1 when the time is up and leaves the process running, so the caller can wait again.
// Once it has ended, further calls return the stored code at once.
int Process::Wait(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exitCode_;
}

std::string Process::Log() const {
  std::ifstream in(logFile_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double Process::CpuSeconds() const {
  return ProcessCpuSeconds(pid_);
}

double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain blanks or parentheses, so
  // counting starts after the last closing one. Skipping two characters passes it and the blank
  // that follows.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Splits a list answer into records that follow a header of four bytes: a two-byte id with the
// high byte first, a type, a length and the value. With 11 04 07 04 and four value bytes the frame
// has 14 bytes; the record is id 0x1104 of type 7, and the loop stops at 12, where the checksum
// begins.
std::vector<ListRecord> ListAnswerRecords(const std::vector<std::uint8_t>& frame) {
  std::vector<ListRecord> records;
  // Header and checksum alone take six bytes. A shorter frame would also make the unsigned
  // subtraction below wrap or leave no room for the header.
  if (frame.size() < 6) return records;
  const std::size_t end = frame.size() - 2;  // the checksum
  for (std::size_t at = 4; at + 4 <= end;) {
    ListRecord record;
    record.id = static_cast<std::uint16_t>(frame[at] << 8 | frame[at + 1]);
    record.type = frame[at + 2];
    const std::size_t length = frame[at + 3];
    at += 4;
    // A length that points past the checksum ends the parsing; the cut-off record is dropped and
    // the complete ones before it are kept.
    if (at + length > end) break;
    record.value.assign(frame.begin() + static_cast<std::ptrdiff_t>(at),
                        frame.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    records.push_back(std::move(record));
  }
  return records;
}

// Reads the lowest byte first, so 2C 01 gives 0x012C, or 300. Missing high bytes count as zero and
// bytes after the fourth are ignored.
std::uint32_t Le32(const std::vector<std::uint8_t>& value) {
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < value.size() && i < 4; ++i)
    number |= std::uint32_t{value[i]} << (8 * i);
  return number;
}

// Describes a UInt32 for the simulator that counts in steps of 1. The start value is stored lowest
// byte first, 300 as 2C 01 00 00, which is the order Le32 reads back.
qmxsim::Variable CounterVariable(std::uint16_t id, std::int64_t periodMs, std::uint32_t start) {
  qmxsim::Variable variable;
  variable.id = id;
  variable.type = 7;  // UInt32
  variable.value = {static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(start >> 8),
                    static_cast<std::uint8_t>(start >> 16), static_cast<std::uint8_t>(start >> 24)};
  variable.live.kind = qmxsim::LiveBehaviour::Kind::Counter;
  variable.live.periodMs = periodMs;
  variable.live.step = 1;
  return variable;
}

}  // namespace qmxtest
