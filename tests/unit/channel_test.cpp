/*
 * Checks Channel<int> as a blocking hand-off: Send waits until a receiver takes the value, Receive
 * gives an empty optional once the channel is closed and drained, and Close releases a blocked
 * sender with false.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vyn::util {
namespace {

TEST(Channel, DeliversInOrderAndReportsClose) {
  Channel<int> ch;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch.Send(i));
    ch.Close();
  });
  std::vector<int> got;
  while (auto v = ch.Receive()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(ch.Receive().has_value());
  EXPECT_FALSE(ch.Send(1));
}

TEST(Channel, SendBlocksUntilReceived) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    ch.Send(7);
    sent = true;
  });
  // The sleep gives the producer time; if Send returned without a receiver, sent would already be
  // true.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 7);
  producer.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, CloseReleasesBlockedSenderAndTryReceive) {
  Channel<int> ch;
  EXPECT_FALSE(ch.TryReceive().has_value());
  EXPECT_FALSE(ch.ReceiveFor(std::chrono::milliseconds(1)).has_value());
  // No receiver ever comes, so Send can only return through Close, and then with false.
  std::thread producer([&] { EXPECT_FALSE(ch.Send(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.Close();
  producer.join();
  EXPECT_TRUE(ch.Closed());
}

TEST(Channel, ManySendersOneReceiver) {
  Channel<int> ch;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < 50; ++i) ch.Send(1);
    });
  int sum = 0;
  // Exactly 200 receives match 4 × 50 sends, so every sender finishes and the joins cannot hang.
  for (int i = 0; i < 200; ++i) sum += *ch.Receive();
  for (auto& s : senders) s.join();
  EXPECT_EQ(sum, 200);
}

}  // namespace
}  // namespace vyn::util
