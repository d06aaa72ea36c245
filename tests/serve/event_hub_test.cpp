// The page's event stream: every connection starts from the state and then
// gets every later event once, in order; a connection that does not read is
// dropped instead of holding up the publisher.
#include "serve/event_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

namespace qmxserve {
namespace {

// The numbers in the data lines of a run of events, in order.
std::vector<int> Numbers(const std::string& frames) {
  std::vector<int> numbers;
  static const std::regex data("data: (\\d+)\n");
  for (auto it = std::sregex_iterator(frames.begin(), frames.end(), data);
       it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stoi((*it)[1]));
  }
  return numbers;
}

TEST(EventHub, EveryConnectionStartsFromTheStateAndMissesNothingAfterIt) {
  EventHub::Limits limits;
  limits.queuedEvents = 1 << 20;
  limits.queuedBytes = 1 << 30;
  EventHub hub(limits);
  int state = 0;  // guarded by the hub's lock (the maker and updates run under it)
  hub.SetStateMaker([&] { return std::to_string(state); });
  std::atomic<bool> stop{false};
  std::atomic<int> last{0};
  std::thread publisher([&] {
    for (int n = 1; !stop; ++n) {
      hub.Publish("n", std::to_string(n), [&] { state = n; });
      last = n;
      if (n % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  // Connections made while events flow: whatever state a connection starts
  // from, the events after it continue from exactly there.
  std::vector<std::shared_ptr<EventHub::Client>> clients;
  std::vector<std::string> received;
  for (int i = 0; i < 20; ++i) {
    auto client = hub.Connect();
    ASSERT_NE(client, nullptr);
    clients.push_back(client);
    received.emplace_back();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    for (std::size_t k = 0; k < clients.size(); ++k) clients[k]->Next(&received[k], 0);
  }
  stop = true;
  publisher.join();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i]->Next(&received[i], 0);
    ASSERT_EQ(received[i].rfind("event: state\n", 0), 0u);
    std::vector<int> numbers = Numbers(received[i]);
    ASSERT_FALSE(numbers.empty());
    for (std::size_t k = 1; k < numbers.size(); ++k) {
      ASSERT_EQ(numbers[k], numbers[k - 1] + 1) << "client " << i << " at " << k;
    }
    EXPECT_EQ(numbers.back(), last.load());
  }
  // Later connections started from later states.
  EXPECT_LT(Numbers(received.front()).front(), Numbers(received.back()).front());
}

TEST(EventHub, AClientThatDoesNotReadIsDroppedAndNeverHoldsUpThePublisher) {
  EventHub::Limits limits;
  limits.queuedEvents = 64;
  EventHub hub(limits);
  auto stalled = hub.Connect();
  auto reader = hub.Connect();
  std::string got;
  for (int n = 0; n < 5000; ++n) {
    hub.Publish("n", std::to_string(n));
    if (n % 32 == 31) {
      ASSERT_TRUE(reader->Next(&got, 0)) << n;
    }
  }
  ASSERT_TRUE(reader->Next(&got, 0));
  std::string rest;
  EXPECT_FALSE(stalled->Next(&rest, 0));
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(hub.dropped(), 1u);
  EXPECT_EQ(hub.clients(), 1u);
  std::vector<int> numbers = Numbers(got);
  ASSERT_EQ(numbers.size(), 5000u);
  for (std::size_t k = 0; k < numbers.size(); ++k) ASSERT_EQ(numbers[k], static_cast<int>(k));
}

TEST(EventHub, ByteLimitDropsToo) {
  EventHub::Limits limits;
  limits.queuedBytes = 1000;
  EventHub hub(limits);
  auto client = hub.Connect();
  hub.Publish("big", std::string(600, 'x'));
  std::string out;
  hub.Publish("big", std::string(600, 'x'));
  EXPECT_FALSE(client->Next(&out, 0));
}

TEST(EventHub, CloseEndsWaitingConnectionsAndRefusesNewOnes) {
  EventHub hub;
  auto client = hub.Connect();
  std::atomic<int> result{-1};
  std::thread waiting([&] {
    std::string out;
    result = client->Next(&out, 60000) ? 1 : 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  hub.Close();
  waiting.join();  // within the test's time-out only if Close woke it
  EXPECT_EQ(result, 0);
  EXPECT_EQ(hub.Connect(), nullptr);
}

TEST(EventHub, ConnectionsAreLimitedAndLeavingMakesRoom) {
  EventHub::Limits limits;
  limits.clients = 3;
  EventHub hub(limits);
  std::vector<std::shared_ptr<EventHub::Client>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(hub.Connect());
  for (auto& c : clients) ASSERT_NE(c, nullptr);
  EXPECT_EQ(hub.Connect(), nullptr);
  clients[1]->Leave();
  EXPECT_NE(hub.Connect(), nullptr);
  std::string out;
  EXPECT_FALSE(clients[1]->Next(&out, 0));
}

}  // namespace
}  // namespace qmxserve
