/*
 * Tests the identifier layer: FrameId's layout and word-wise equality, trace ids, the unit of the
 * record timestamp, the entry and exit split of event kinds, and FrameIds' storing, reuse,
 * abandonment and per-event rules. Each FrameIds test drives one or two keys through a run of
 * events and checks both the ids returned and the table's size or abandoned count.
 */
#include "core/ids/frame_ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/ids/clock.h"
#include "core/ids/trace_id.h"

namespace vexa {
namespace {

TEST(FrameId, IsThirtyBytesOfPrefixAndUlid) {
  const FrameId id = FrameId::generate();
  EXPECT_EQ(id.view().size(), 30u);
  EXPECT_EQ(id.view().substr(0, 4), "frm_");
  Ulid parsed;
  // The 26 characters after the prefix must parse as a ULID, and parse accepts only 26, so the
  // prefix fills exactly the first four of the 30 bytes.
  EXPECT_TRUE(Ulid::parse(id.view().substr(4), parsed));
  EXPECT_NE(FrameId::generate(), id);
  const FrameId copy = id;
  EXPECT_EQ(copy, id);
}

TEST(FrameId, EqualityLooksAtEveryByte) {
  const FrameId id = FrameId::generate();
  // Flipping the low bit of each of the 30 bytes in turn shows the four-word comparison covers
  // every byte, including those in the last word, which also spans the zero padding.
  for (size_t i = 0; i < FrameId::kLength; ++i) {
    FrameId other = id;
    other.bytes[i] = char(other.bytes[i] ^ 1);
    EXPECT_FALSE(other == id) << i;
    EXPECT_TRUE(other != id) << i;
    other.bytes[i] = id.bytes[i];
    EXPECT_TRUE(other == id) << i;
  }
}

TEST(TraceId, FreshEachTime) {
  const std::string a = new_trace_id(), b = new_trace_id();
  EXPECT_EQ(a.size(), 30u);
  EXPECT_EQ(a.substr(0, 4), "trc_");
  EXPECT_NE(a, b);
}

TEST(Timestamp, SecondsSinceEpoch) {
  const double now = timestamp();
  EXPECT_GT(now, 1.6e9);  // after 2020
  EXPECT_LT(now, 1e11);   // seconds, not milliseconds
}

TEST(EventKinds, EntryAndExitSets) {
  // Kinds 0, 3 and 5 are entries and 1, 2 and 4 exits; kind 6 is neither.
  const bool entry[] = {true, false, false, true, false, true};
  for (uint8_t k = 0; k < 6; ++k) {
    EXPECT_EQ(is_entry(EventKind(k)), entry[k]) << int(k);
    EXPECT_EQ(is_exit(EventKind(k)), !entry[k]) << int(k);
  }
  EXPECT_FALSE(is_entry(EventKind(6)));
  EXPECT_FALSE(is_exit(EventKind(6)));
  EXPECT_EQ(event_name(EventKind::kUnwind), "unwind");
}

TEST(FrameIds, ExitOfUnknownFrameGetsFreshUnstoredIds) {
  FrameIds ids;
  // Two returns at the same unknown key get different ids and leave the table empty: an exit with
  // no entry stores nothing.
  const FrameId a = ids.get_or_set(EventKind::kReturn, 7);
  const FrameId b = ids.get_or_set(EventKind::kReturn, 7);
  EXPECT_NE(a, b);
  EXPECT_EQ(ids.size(), 0u);
  EXPECT_FALSE(ids.get_option(7));
}

TEST(FrameIds, EntryStoresAndExitReuses) {
  FrameIds ids;
  const FrameId call = ids.get_or_set(EventKind::kCall, 7);
  // A yield is an exit, so it reads the call's id without replacing it.
  EXPECT_EQ(ids.get_or_set(EventKind::kYield, 7), call);
  // A generator gets a new id at each resume; exits then see the new one.
  const FrameId resumed = ids.get_or_set(EventKind::kResume, 7);
  EXPECT_NE(resumed, call);
  const FrameId resumed_again = ids.get_or_set(EventKind::kResume, 7);
  EXPECT_NE(resumed_again, resumed);
  // An unwind through get_or_set returns the stored id but, unlike for_event, does not erase it,
  // so the size stays 1.
  EXPECT_EQ(ids.get_or_set(EventKind::kUnwind, 7), resumed_again);
  EXPECT_EQ(ids.get_option(7), resumed_again);
  EXPECT_EQ(ids.size(), 1u);
}

TEST(FrameIds, AbandonForgetsAndMarksOnce) {
  FrameIds ids;
  ids.get_or_set(EventKind::kCall, 1);
  ids.get_or_set(EventKind::kCall, 2);
  ids.abandon(1);
  // The marks form a set, so abandoning key 1 twice counts once; key 3 was never entered yet is
  // still marked, giving a count of 2.
  ids.abandon(1);
  ids.abandon(3);  // never entered: still marked
  EXPECT_FALSE(ids.get_option(1));
  EXPECT_TRUE(ids.get_option(2));
  EXPECT_EQ(ids.abandoned_count(), 2u);
  EXPECT_TRUE(ids.take_abandoned(1));
  EXPECT_FALSE(ids.take_abandoned(1));
  // A new entry of an abandoned key clears its mark.
  ids.get_or_set(EventKind::kThrow, 3);
  EXPECT_FALSE(ids.take_abandoned(3));
  EXPECT_TRUE(ids.get_option(3));
}

TEST(FrameIds, ForEventFollowsTheIdRules) {
  FrameIds ids;
  FrameId id, exit_id;
  EXPECT_FALSE(ids.for_event(EventKind::kReturn, 5, exit_id));  // entry never recorded
  ASSERT_TRUE(ids.for_event(EventKind::kCall, 5, id));
  ASSERT_TRUE(ids.for_event(EventKind::kYield, 5, exit_id));
  EXPECT_EQ(exit_id, id);  // a yield keeps the id
  FrameId resumed;
  ASSERT_TRUE(ids.for_event(EventKind::kResume, 5, resumed));
  EXPECT_NE(resumed, id);
  ASSERT_TRUE(ids.for_event(EventKind::kUnwind, 5, exit_id));
  EXPECT_EQ(exit_id, resumed);
  EXPECT_FALSE(ids.for_event(EventKind::kReturn, 5, exit_id));  // forgotten by the unwind
  ASSERT_TRUE(ids.for_event(EventKind::kCall, 6, id));
  ids.abandon(6);
  // take_abandoned runs before the lookup, so the exit returns false and consumes the mark in one
  // step.
  EXPECT_FALSE(ids.for_event(EventKind::kReturn, 6, exit_id));
  EXPECT_EQ(ids.abandoned_count(), 0u);  // the mark is taken by the exit
}

}  // namespace
}  // namespace vexa
