// The broker session's parts without a broker: what a hand-over cut short
// by a lost connection gives back to the queue, and what the library holds
// unacknowledged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/gateway/session/InFlight.h"
#include "host/gateway/session/Queues.h"

namespace qz::gateway {
namespace {

using Clock = OutgoingQueues::Clock;

std::vector<std::string> TopicsOf(const std::vector<OutgoingQueues::Data>& data) {
  std::vector<std::string> topics;
  for (const auto& d : data) topics.push_back(d.topic);
  return topics;
}

// Data taken for a hand-over that the library refused part of (the
// connection went meanwhile) goes back first in line and in order; beyond
// the queue's limit our own oldest is dropped and counted, a store's message
// is kept (the store counts what it hands over). Only what went counts
// as published.
TEST(GatewaySession, AHandOverCutShortGivesTheRestBackFirstInLine) {
  const auto now = Clock::now();
  OutgoingQueues queues(3);
  queues.open();
  (void)queues.data("d1", "", now);
  (void)queues.forward("f2", "", 2, now);
  (void)queues.data("d3", "", now);
  (void)queues.data("d4", "", now);
  EXPECT_EQ(queues.dropped(), 1U);  // d1, beyond the limit
  // Less room in the window than a burst: nothing is taken yet.
  EXPECT_TRUE(queues.take(now, 64, 2).data.empty());
  OutgoingQueues::Batch batch = queues.take(now, 64, 256);
  ASSERT_EQ(TopicsOf(batch.data), (std::vector<std::string>{"f2", "d3", "d4"}));
  (void)queues.data("d5", "", now);
  (void)queues.data("d6", "", now);
  // Only f2 went: d4 fits, d3 does not and is dropped.
  queues.giveBack(batch.data, 1);
  EXPECT_EQ(queues.published(), 1U);
  EXPECT_EQ(queues.dropped(), 2U);
  EXPECT_EQ(queues.takeNewlyDropped(), 2U);
  EXPECT_EQ(queues.takeNewlyDropped(), 0U);

  batch = queues.take(now, 64, 256);
  ASSERT_EQ(TopicsOf(batch.data), (std::vector<std::string>{"d4", "d5", "d6"}));
  queues.giveBack(batch.data, 3);
  EXPECT_EQ(queues.published(), 4U);
  EXPECT_EQ(queues.queued(), 0U);

  // None went, the queue full meanwhile: the store's message goes back
  // whatever the limit, ours is dropped.
  (void)queues.forward("f7", "", 7, now);
  (void)queues.data("d8", "", now);
  (void)queues.data("d9", "", now);
  std::vector<OutgoingQueues::Data> refused{{"f10", "", 10}, {"d11", "", 0}};
  queues.giveBack(refused, 0);
  EXPECT_EQ(queues.dropped(), 3U);  // d11
  EXPECT_EQ(queues.room(), 0U);
  EXPECT_EQ(TopicsOf(queues.take(now, 64, 256).data),
            (std::vector<std::string>{"f10", "f7", "d8", "d9"}));
}

std::vector<std::string> TopicsOf(const std::vector<OutgoingQueues::Message>& messages) {
  std::vector<std::string> topics;
  for (const auto& m : messages) topics.push_back(m.topic + (m.retain ? " retained" : ""));
  return topics;
}

// Answers and the session's messages are taken only while a session is open
// and go when it closes; the session's are bounded like data, the oldest
// dropped and counted (a gap in its sequence). Each session sends the
// latest of every state first, within the room for them, but not a state
// cleared meanwhile.
TEST(GatewaySession, OnlyAnOpenSessionTakesItsMessagesAndEachSendsTheStatesAnew) {
  const auto now = Clock::now();
  OutgoingQueues queues(2);
  EXPECT_FALSE(queues.state("s1", "a"));
  EXPECT_FALSE(queues.transient("t0", ""));
  EXPECT_FALSE(queues.session("o0", "", 0));
  EXPECT_FALSE(queues.clearRetained("c0"));
  EXPECT_TRUE(queues.empty());
  queues.open();
  (void)queues.state("s1", "b");
  (void)queues.state("s2", "");
  (void)queues.transient("t1", "");
  (void)queues.clearRetained("c1");
  for (const char* o : {"o1", "o2", "o3"}) (void)queues.session(o, "", 0);
  EXPECT_EQ(queues.droppedOfSession(), 1U);
  OutgoingQueues::Batch batch = queues.take(now, 3, 256);
  EXPECT_EQ(TopicsOf(batch.urgent), (std::vector<std::string>{"s1 retained", "s2 retained", "t1"}));
  EXPECT_EQ(batch.urgent[0].payload, "b");
  EXPECT_EQ(TopicsOf(batch.ordered), (std::vector<std::string>{"o2", "o3"}));
  EXPECT_FALSE(queues.empty());  // c1 waits for room
  (void)queues.session("o4", "", 0);
  queues.close();
  EXPECT_TRUE(queues.empty());
  (void)queues.clearRetained("s2");
  queues.open();
  batch = queues.take(now, 64, 256);
  EXPECT_EQ(TopicsOf(batch.urgent), (std::vector<std::string>{"s1 retained"}));
  EXPECT_TRUE(batch.ordered.empty());
}

// What the library holds is counted by message id until acknowledged, in
// two windows: data, and states and answers. A message id handed over twice
// counts once; an acknowledgement of an id not held (QoS 0, told twice)
// changes nothing; a store's receipt comes back with its acknowledgement.
TEST(GatewaySession, InFlightCountsEachMessageUntilItsAcknowledgement) {
  const auto now = Clock::now();
  InFlight held;
  held.handed(1, true, 41, now);
  held.handed(2, true, 0, now);
  held.handed(2, true, 0, now);
  held.handed(3, false, 0, now);
  EXPECT_EQ(held.data(), 2U);
  EXPECT_EQ(held.dataRoom(), InFlight::kData - 2);
  EXPECT_EQ(held.otherRoom(), InFlight::kOther - 1);
  EXPECT_FALSE(held.acknowledged(9, now).has_value());
  EXPECT_EQ(held.acknowledged(1, now), 41U);
  EXPECT_FALSE(held.acknowledged(1, now).has_value());
  EXPECT_EQ(held.acknowledged(3, now), 0U);
  EXPECT_EQ(held.otherRoom(), InFlight::kOther);
  EXPECT_FALSE(held.empty());
  EXPECT_EQ(held.acknowledged(2, now), 0U);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(held.data(), 0U);
  EXPECT_EQ(held.acknowledgement().count(), 3U);
  for (int mid = 0; mid < static_cast<int>(InFlight::kData) + 1; ++mid) {
    held.handed(100 + mid, true, 0, now);
  }
  EXPECT_EQ(held.dataRoom(), 0U);
}

}  // namespace
}  // namespace qz::gateway
