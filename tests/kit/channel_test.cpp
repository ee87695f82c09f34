// The channel between threads: it closes only after the last sender and the last queued item,
// senders blocked on a full channel all move on once the receiver is gone, and a close ends it
// while senders remain.

#include "kit/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ClosesAfterTheLastSenderAndTheLastQueuedItem) {
  auto [sender, receiver] = kit::channel<int>(16);
  kit::Sender<int> second = sender;
  EXPECT_TRUE(sender.send(1));
  sender.reset();
  EXPECT_EQ(receiver.recv_for(0ms), 1);
  EXPECT_EQ(receiver.recv_for(0ms).error(), kit::RecvError::Timeout);
  EXPECT_TRUE(second.send(2));
  second.reset();
  EXPECT_EQ(receiver.recv_for(0ms), 2);  // queued items come before the close
  EXPECT_EQ(receiver.recv_for(0ms).error(), kit::RecvError::Closed);
}

TEST(Channel, BlockedSendersAllMoveOnAndFailOnceTheReceiverIsGone) {
  auto [sender, receiver] = kit::channel<int>(1);
  std::atomic<int> sent = 0;
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, copy = sender] {
      for (int k = 0; k < 100; ++k) {
        if (copy.send(k)) ++sent;
      }
    });
  }
  sender.reset();
  int taken = 0;
  while (taken < 150 && receiver.recv()) ++taken;
  receiver.reset();
  for (auto& thread : senders) thread.join();
  EXPECT_EQ(taken, 150);
  EXPECT_GE(sent, 150);
  EXPECT_LE(sent, 152);
}

TEST(Channel, ACloseEndsTheReceiverAndFailsEverySendWhileSendersRemain) {
  auto blocked = kit::channel<int>(0);
  const kit::Sender<int> other = blocked.first;
  auto taken = std::async(std::launch::async, [&] { return blocked.second.recv(); });
  blocked.first.close();
  ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(taken.get(), std::nullopt);
  EXPECT_FALSE(other.send(1));
  EXPECT_FALSE(other.wait_below(1));
  EXPECT_EQ(blocked.second.recv_for(0ms).error(), kit::RecvError::Closed);

  // What waited when the channel closed is dropped.
  auto queued = kit::channel<int>(0);
  EXPECT_TRUE(queued.first.send(1));
  queued.first.close();
  EXPECT_EQ(queued.second.recv(), std::nullopt);
}

}  // namespace
}  // namespace velmora
