/*
 * Answers Modbus TCP requests from a register cache and passes writes on to a backend. Run accepts
 * peers that the allow list admits and gives each a thread in Serve, which cuts the byte stream
 * into whole requests, has the Responder answer them one after another and sends the answers back.
 * Every connection shares the one Responder, and so its cache and backend. Listen has to succeed
 * before Run; stop_ ends the loops, and Reap joins the threads and closes their sockets.
 */
#include "gateway/server.h"

#include <algorithm>
#include <chrono>

namespace qmxgateway {

namespace {

// Transaction id, protocol id and length, two bytes each, then the unit byte; the PDU starts at
// this offset.
constexpr std::size_t kMbapSize = 7;
constexpr std::size_t kMaxPdu = 253;
// One past the highest address, so it takes more than 16 bits; sums compared with it are made in
// 32 bits.
constexpr std::uint32_t kAddressSpace = 65536;
// The quantities Modbus allows per request.
constexpr std::uint16_t kMaxReadBits = 2000;
// 125 registers make a PDU of 2 + 250 = 252 bytes, within kMaxPdu.
constexpr std::uint16_t kMaxReadRegisters = 125;
constexpr std::uint16_t kMaxWriteBits = 1968;
constexpr std::uint16_t kMaxWriteRegisters = 123;
// Lower than kMaxWriteRegisters because this request has ten bytes ahead of its data: 10 + 2 * 121
// = 252, still within kMaxPdu.
constexpr std::uint16_t kMaxReadWriteRegisters = 121;
// The longest single wait in accept or read, so a stop is noticed within about this time even when
// nothing arrives.
constexpr int kIdleSliceMs = 200;

// Big-endian, as on the wire: 0x12 0x34 gives 0x1234. The caller has to know that two bytes are
// there.
std::uint16_t Word(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

void PutWord(std::vector<std::uint8_t>* out, std::uint16_t word) {
  out->push_back(static_cast<std::uint8_t>(word >> 8));
  out->push_back(static_cast<std::uint8_t>(word & 0xFF));
}

// The high bit marks a failure: function 0x03 comes back as 0x83, followed by the code. Serve
// counts exceptions by this bit.
std::vector<std::uint8_t> Exception(std::uint8_t function, std::uint8_t code) {
  return {static_cast<std::uint8_t>(function | 0x80), code};
}

}  // namespace

// Takes an address with an optional prefix length; without a slash the whole address has to match.
// Gives nullopt for a bad address, an empty count after the slash, or one above 32 (IPv4) or 128
// (IPv6).
std::optional<Cidr> ParseCidr(const std::string& text) {
  std::size_t slash = text.find('/');
  Cidr cidr;
  if (!qmxcli::os::ParseIpAddress(text.substr(0, slash), &cidr.address)) return std::nullopt;
  bool v4 = text.find(':') == std::string::npos;
  unsigned most = v4 ? 32 : 128;
  unsigned bits = most;
  if (slash != std::string::npos) {
    long long parsed = -1;
    // Digits only, so that a sign or a space is refused before the number is parsed.
    std::string count = text.substr(slash + 1);
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos ||
        !qmxcli::ParseWholeInteger(count, &parsed) || parsed < 0 ||
        parsed > static_cast<long long>(most)) {
      return std::nullopt;
    }
    bits = static_cast<unsigned>(parsed);
  }
  cidr.bits = v4 ? 96 + bits : bits;
  return cidr;
}

bool IsLoopback(const qmxcli::os::IpAddress& address) {
  static const qmxcli::os::IpAddress kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool mapped = std::all_of(address.begin(), address.begin() + 10, [](auto b) { return b == 0; }) &&
                address[10] == 0xFF && address[11] == 0xFF;
  return address == kV6Loopback || (mapped && address[12] == 127);
}

// Loopback passes whatever the list says, so an empty list admits local peers alone. Otherwise one
// matching rule is enough.
bool PeerAllowed(const qmxcli::os::IpAddress& address, const std::vector<Cidr>& allow) {
  if (IsLoopback(address)) return true;
  for (const Cidr& rule : allow) {
    bool match = true;
    // Compares from the highest bit of each byte on: bit 9 is mask 0x40 of byte 1. A rule of 0
    // bits never enters the loop and matches every address.
    for (unsigned bit = 0; bit < rule.bits && match; ++bit) {
      unsigned mask = 0x80u >> (bit % 8);
      match = (address[bit / 8] & mask) == (rule.address[bit / 8] & mask);
    }
    if (match) return true;
  }
  return false;
}

Responder::Responder(RegisterCache& cache, Backend backend, const ServerOptions& options)
    : cache_(cache), backend_(std::move(backend)), options_(options) {}

// Needs at least the seven header bytes; Serve hands over no less than eight. The transaction id
// is copied back so the client can pair the answer with its request.
std::vector<std::uint8_t> Responder::Answer(const std::vector<std::uint8_t>& adu) {
  std::vector<std::uint8_t> pdu;
  const std::uint8_t unit = adu[6];
  if (unit != cache_.map().unit) {
    // Another unit behind this gateway does not exist.
    pdu = Exception(adu.size() > kMbapSize ? adu[kMbapSize] : 0, kPathUnavailable);
  } else {
    pdu = AnswerPdu(adu.data() + kMbapSize, adu.size() - kMbapSize);
  }
  std::vector<std::uint8_t> answer = {adu[0], adu[1], 0, 0};
  // The length field counts the unit byte too, hence the one added to the PDU size.
  PutWord(&answer, static_cast<std::uint16_t>(pdu.size() + 1));
  answer.push_back(unit);
  answer.insert(answer.end(), pdu.begin(), pdu.end());
  return answer;
}

// Returns 0 when every address in the range belongs to something, the alarm block included,
// otherwise the exception code to send.
std::uint8_t Responder::Mapped(Table table, std::uint16_t address, std::uint16_t count) const {
  if (address + static_cast<std::uint32_t>(count) > kAddressSpace) return kIllegalAddress;
  // The counter is wider than an address: for a range ending at 65535 it has to reach 65536 to
  // leave the loop, where 16 bits would wrap to 0.
  for (std::uint32_t a = address; a < address + static_cast<std::uint32_t>(count); ++a) {
    if (cache_.Owner(table, a) == kUnmapped) return options_.unmappedException;
  }
  return 0;
}

// Answers from the cache without asking the controller for the values; if the backend is not
// fresh, or the cache cannot supply the range, the client gets kTargetFailed instead of old
// values. The count must already be within the limits, as the byte count has to fit one byte.
std::vector<std::uint8_t> Responder::Read(std::uint8_t function, Table table, std::uint16_t address,
                                          std::uint16_t count) {
  if (std::uint8_t code = Mapped(table, address, count)) return Exception(function, code);
  std::vector<std::uint16_t> words;
  if (!backend_.fresh() || !cache_.Read(table, address, count, &words)) {
    return Exception(function, kTargetFailed);
  }
  std::vector<std::uint8_t> out = {function};
  if (IsBitTable(table)) {
    out.push_back(static_cast<std::uint8_t>((count + 7) / 8));
    out.resize(2 + (count + 7) / 8, 0);
    for (std::size_t i = 0; i < count; ++i) {
      // The lowest address goes into the lowest bit: of ten bits, number 9 lands in bit 1 of the
      // second data byte, and the unused high bits stay 0.
      if (words[i]) out[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
  } else {
    out.push_back(static_cast<std::uint8_t>(2 * count));
    for (std::uint16_t word : words) PutWord(&out, word);
  }
  return out;
}

// Returns 0 or an exception code. It first splits the range into entries, then decodes and checks
// all of them, and only then writes, so a bad value anywhere in the request leaves the controller
// untouched.
std::uint8_t Responder::Write(Table table, std::uint16_t address,
                              const std::vector<std::uint16_t>& words) {
  if (options_.readOnly) return kIllegalFunction;
  const auto count = static_cast<std::uint16_t>(words.size());
  if (std::uint8_t code = Mapped(table, address, count)) return code;
  // Whole values only: a write that covers part of a multi-register value
  // would have to invent the rest.
  struct Part {
    // Points into the cache's map, whose entries must not move while the parts are in use.
    const Entry* entry;
    std::string text;
  };
  std::vector<Part> parts;
  for (std::uint32_t a = address; a < address + static_cast<std::uint32_t>(count);) {
    std::int32_t owner = cache_.Owner(table, a);
    if (owner < 0) return kIllegalAddress;  // the alarm block is read-only
    const Entry& entry = cache_.map().entries[static_cast<std::size_t>(owner)];
    // With a two-register entry at 100, a write of 100 alone fails as 102 is past the end at 101,
    // and a write of 101 alone fails as it does not start the entry.
    if (entry.address != a || entry.address + entry.width > address + count) {
      return kIllegalValue;
    }
    parts.push_back({&entry, ""});
    a += entry.width;
  }
  if (!backend_.fresh()) return kTargetFailed;
  for (Part& part : parts) {
    const Entry& entry = *part.entry;
    std::vector<std::uint16_t> slice(words.begin() + (entry.address - address),
                                     words.begin() + (entry.address - address + entry.width));
    std::string why;
    auto text = Decode(entry, slice, &why);
    // Every value is checked before the first is written.
    if (!text || !backend_.check(entry.type, *text)) return kIllegalValue;
    part.text = *text;
  }
  for (const Part& part : parts) {
    // A failing write ends the request with its code; entries before it are already written and
    // stored, those after it are not attempted.
    if (std::uint8_t code = backend_.write(*part.entry, part.text)) return code;
    std::vector<std::uint16_t> slice(
        words.begin() + (part.entry->address - address),
        words.begin() + (part.entry->address - address + part.entry->width));
    // Stored only once the backend has accepted the value, so that a read that follows at once, as
    // in function 0x17, finds it.
    cache_.Store(*part.entry, slice);
  }
  return 0;
}

// Codes 1 to 3 list a category of objects, possibly over several requests; code 4 fetches a single
// object by its id.
std::vector<std::uint8_t> Responder::Identification(const std::uint8_t* pdu, std::size_t size) {
  const std::uint8_t function = pdu[0];
  if (size < 2 || pdu[1] != 0x0E) return Exception(function, kIllegalFunction);
  if (size != 4) return Exception(function, kIllegalValue);
  const std::uint8_t code = pdu[2];
  const std::uint8_t objectId = pdu[3];
  if (code < 1 || code > 4) return Exception(function, kIllegalValue);
  std::vector<qmxcli::IdentificationObject> objects = backend_.identification();
  if (objects.empty()) return Exception(function, kTargetFailed);
  // Ordered by id, so that the last object has the highest id and a list can be resumed from a
  // given id.
  std::stable_sort(objects.begin(), objects.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  std::uint8_t highest = objects.back().id;
  // Basic, regular or extended identification, each with individual access.
  std::uint8_t conformity = highest >= 0x80 ? 0x83 : highest >= 0x03 ? 0x82 : 0x81;
  std::vector<qmxcli::IdentificationObject> chosen;
  if (code == 4) {
    auto found = std::find_if(objects.begin(), objects.end(),
                              [&](const auto& o) { return o.id == objectId; });
    if (found == objects.end()) return Exception(function, kIllegalAddress);
    chosen.push_back(*found);
  } else {
    // Each category includes the ones below it: code 2 lists everything up to 0x7F, basic objects
    // too.
    std::uint8_t last = code == 1 ? 0x02 : code == 2 ? 0x7F : 0xFF;
    for (const auto& object : objects) {
      if (object.id <= last) chosen.push_back(object);
    }
    // An object id the category does not hold starts it from the beginning.
    auto start =
        std::find_if(chosen.begin(), chosen.end(), [&](const auto& o) { return o.id == objectId; });
    if (start != chosen.end()) chosen.erase(chosen.begin(), start);
  }
  std::vector<std::uint8_t> out = {function, 0x0E, code, conformity, 0, 0, 0};
  std::uint8_t listed = 0;
  for (const auto& object : chosen) {
    // Cut to 244 bytes: with seven bytes of header and two for id and length that makes 253, so
    // any object fits an answer by itself and a continued list always advances.
    std::string value = object.value.substr(0, kMaxPdu - 9);
    if (out.size() + 2 + value.size() > kMaxPdu) {
      out[4] = 0xFF;  // more follows, from this object on
      // The client sends this id in its next request, and the search above then drops the objects
      // before it.
      out[5] = object.id;
      break;
    }
    out.push_back(object.id);
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    ++listed;
  }
  // Filled in last, since the number of objects that fit is known only after the loop.
  out[6] = listed;
  return out;
}

// Checks the length and quantity of each request before its fields are used; Read and Write rely
// on this and check only addresses and values. Functions not listed get kIllegalFunction.
std::vector<std::uint8_t> Responder::AnswerPdu(const std::uint8_t* pdu, std::size_t size) {
  if (size == 0) return Exception(0, kIllegalFunction);
  const std::uint8_t function = pdu[0];
  auto lengthIs = [&](std::size_t expected) { return size == expected; };
  // A write that succeeds is confirmed with part or all of its own request; any other code becomes
  // an exception.
  auto done = [&](std::uint8_t code, std::vector<std::uint8_t> echo) {
    return code ? Exception(function, code) : echo;
  };
  switch (function) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04: {
      if (!lengthIs(5)) return Exception(function, kIllegalValue);
      std::uint16_t address = Word(pdu + 1), count = Word(pdu + 3);
      bool bits = function <= 0x02;
      if (count < 1 || count > (bits ? kMaxReadBits : kMaxReadRegisters)) {
        return Exception(function, kIllegalValue);
      }
      Table table = function == 0x01   ? Table::Coil
                    : function == 0x02 ? Table::Discrete
                    : function == 0x03 ? Table::Holding
                                       : Table::Input;
      return Read(function, table, address, count);
    }
    case 0x05: {
      if (!lengthIs(5)) return Exception(function, kIllegalValue);
      std::uint16_t value = Word(pdu + 3);
      // A single coil has just two valid values, 0xFF00 for on and 0x0000 for off; they become 1
      // and 0 for Write.
      if (value != 0xFF00 && value != 0x0000) return Exception(function, kIllegalValue);
      std::uint8_t code =
          Write(Table::Coil, Word(pdu + 1), {value ? std::uint16_t{1} : std::uint16_t{0}});
      return done(code, std::vector<std::uint8_t>(pdu, pdu + size));
    }
    case 0x06: {
      if (!lengthIs(5)) return Exception(function, kIllegalValue);
      std::uint8_t code = Write(Table::Holding, Word(pdu + 1), {Word(pdu + 3)});
      return done(code, std::vector<std::uint8_t>(pdu, pdu + size));
    }
    case 0x0F: {
      if (size < 6) return Exception(function, kIllegalValue);
      std::uint16_t address = Word(pdu + 1), count = Word(pdu + 3);
      // Quantity, byte count and real size have to agree: ten coils need a byte count of 2 and a
      // PDU of 8 bytes. This keeps the unpacking below within the PDU.
      if (count < 1 || count > kMaxWriteBits || pdu[5] != (count + 7) / 8 || size != 6u + pdu[5]) {
        return Exception(function, kIllegalValue);
      }
      std::vector<std::uint16_t> bits(count);
      for (std::size_t i = 0; i < count; ++i) bits[i] = (pdu[6 + i / 8] >> (i % 8)) & 1;
      // The confirmation is function, address and quantity, without the data.
      return done(Write(Table::Coil, address, bits), std::vector<std::uint8_t>(pdu, pdu + 5));
    }
    case 0x10: {
      if (size < 6) return Exception(function, kIllegalValue);
      std::uint16_t address = Word(pdu + 1), count = Word(pdu + 3);
      if (count < 1 || count > kMaxWriteRegisters || pdu[5] != 2 * count || size != 6u + pdu[5]) {
        return Exception(function, kIllegalValue);
      }
      std::vector<std::uint16_t> words(count);
      for (std::size_t i = 0; i < count; ++i) words[i] = Word(pdu + 6 + 2 * i);
      return done(Write(Table::Holding, address, words), std::vector<std::uint8_t>(pdu, pdu + 5));
    }
    case 0x17: {
      if (size < 10) return Exception(function, kIllegalValue);
      std::uint16_t readAddress = Word(pdu + 1), readCount = Word(pdu + 3);
      std::uint16_t writeAddress = Word(pdu + 5), writeCount = Word(pdu + 7);
      if (readCount < 1 || readCount > kMaxReadRegisters || writeCount < 1 ||
          writeCount > kMaxReadWriteRegisters || pdu[9] != 2 * writeCount || size != 10u + pdu[9]) {
        return Exception(function, kIllegalValue);
      }
      // The range to read is checked before anything is written, so that a bad one does not fail
      // the request after its write has taken effect.
      if (std::uint8_t code = Mapped(Table::Holding, readAddress, readCount)) {
        return Exception(function, code);
      }
      std::vector<std::uint16_t> words(writeCount);
      for (std::size_t i = 0; i < writeCount; ++i) words[i] = Word(pdu + 10 + 2 * i);
      // The write comes first, the read sees it.
      if (std::uint8_t code = Write(Table::Holding, writeAddress, words)) {
        return Exception(function, code);
      }
      return Read(function, Table::Holding, readAddress, readCount);
    }
    case 0x2B:
      return Identification(pdu, size);
    default:
      return Exception(function, kIllegalFunction);
  }
}

TcpServer::TcpServer(Responder& responder, ServerOptions options)
    : responder_(responder), options_(std::move(options)) {}

// Run must have returned by now. The threads are joined before the members they use go away.
TcpServer::~TcpServer() {
  stop_ = true;
  Reap(true);
  if (listener_ >= 0) qmxcli::os::TcpClose(listener_);
}

bool TcpServer::Listen(std::string* error) {
  listener_ = qmxcli::os::TcpListen(options_.host, options_.port, &port_, error);
  return listener_ >= 0;
}

// Takes finished clients off the list, or every client when `all` is set, then joins their threads
// and closes their sockets.
void TcpServer::Reap(bool all) {
  std::vector<std::unique_ptr<Client>> finished;
  {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    for (auto& client : clients_) {
      // Shutting the socket down ends a read or write the thread may be waiting in; the descriptor
      // stays open until the thread is joined.
      if (all && !client->done) qmxcli::os::TcpShutdown(client->socket);
    }
    auto split = std::stable_partition(clients_.begin(), clients_.end(),
                                       [&](const auto& c) { return !all && !c->done; });
    for (auto it = split; it != clients_.end(); ++it) finished.push_back(std::move(*it));
    clients_.erase(split, clients_.end());
  }
  // Joined outside the lock, so a slow thread does not hold up others that need the list. Closing
  // comes after the join, as the thread uses the socket until it ends.
  for (auto& client : finished) {
    if (client->thread.joinable()) client->thread.join();
    qmxcli::os::TcpClose(client->socket);
  }
}

void TcpServer::Run(const std::function<bool()>& keepGoing) {
  while (keepGoing() && !stop_) {
    qmxcli::os::IpAddress peer{};
    std::string peerText;
    int socket = qmxcli::os::TcpAccept(listener_, kIdleSliceMs, &peer, &peerText);
    // Runs after every accept, timed out or not, so that ended connections no longer count towards
    // maxClients below.
    Reap(false);
    if (socket < 0) continue;
    std::size_t open = 0;
    {
      std::lock_guard<std::mutex> lock(clientsMutex_);
      open = clients_.size();
    }
    if (!PeerAllowed(peer, options_.allow) || open >= options_.maxClients) {
      ++counters_.refused;
      qmxcli::os::TcpClose(socket);
      continue;
    }
    ++counters_.clients;
    auto client = std::make_unique<Client>();
    client->socket = socket;
    client->peer = peerText;
    Client* raw = client.get();
    // Held until the thread is assigned, so nobody else who takes the lock sees a listed client
    // without its thread. The raw pointer stays good when the vector grows, since the Client
    // itself does not move.
    std::lock_guard<std::mutex> lock(clientsMutex_);
    clients_.push_back(std::move(client));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
  stop_ = true;
  Reap(true);
}

// One connection's thread. Setting `done` is its last use of the client, after which Reap may join
// and free it.
void TcpServer::Serve(Client* client) {
  std::vector<std::uint8_t> buffer;
  std::uint8_t chunk[512];
  auto drop = [&] {
    ++counters_.dropped;
    client->done = true;
  };
  while (!stop_) {
    // A whole request: the MBAP header says how long the rest is.
    std::size_t need = kMbapSize;
    // Bytes left over from the previous read already count as a begun request, so its deadline
    // runs from here.
    bool started = !buffer.empty();
    auto frameDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.frameTimeoutMs);
    bool closed = false;
    for (;;) {
      if (buffer.size() >= kMbapSize) {
        std::uint16_t length = Word(buffer.data() + 4);
        // Protocol 0 only; a length that holds the unit and a PDU of 1..253.
        if (Word(buffer.data() + 2) != 0 || length < 2 || length > kMaxPdu + 1) {
          drop();
          return;
        }
        // The length counts what follows the first six bytes: a read request has length 6 and is
        // 12 bytes in all.
        need = 6u + length;
        if (buffer.size() >= need) break;
      }
      int wait = kIdleSliceMs;
      // The deadline applies only once a request has begun; a silent client between requests may
      // stay connected.
      if (started) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        frameDeadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
          drop();  // began a request and stalled
          return;
        }
        wait = static_cast<int>(std::min<long long>(left, kIdleSliceMs));
      }
      long got = qmxcli::os::TcpRead(client->socket, chunk, sizeof chunk, wait);
      if (stop_) break;
      // Nothing arrived within the wait; go round again to look at the deadline. Zero or another
      // negative result ends the connection without counting it as dropped.
      if (got == -1) continue;
      if (got <= 0) {
        closed = true;
        break;
      }
      if (!started) {
        started = true;
        frameDeadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.frameTimeoutMs);
      }
      buffer.insert(buffer.end(), chunk, chunk + got);
    }
    if (closed || stop_) break;
    std::vector<std::uint8_t> request(buffer.begin(), buffer.begin() + static_cast<long>(need));
    // Whatever follows the request stays in the buffer, so requests sent back to back are answered
    // in order.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(need));
    ++counters_.requests;
    std::vector<std::uint8_t> answer = responder_.Answer(request);
    if (answer.size() > kMbapSize && (answer[kMbapSize] & 0x80)) ++counters_.exceptions;
    if (!qmxcli::os::TcpWriteAll(client->socket, answer.data(), answer.size(),
                                 options_.sendTimeoutMs)) {
      drop();  // does not read its answers
      return;
    }
  }
  client->done = true;
}

}  // namespace qmxgateway
