/*
 * Drives a TrackTable through its changing operations and checks after each that the look-up by
 * MMSI agrees with the tracks held. It also checks that snapshots and table copies keep the old
 * tracks while the table moves on, and that a track nobody else holds is changed in place. The
 * steps of a test build on one another, so their order matters.
 */
#include "core/track_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrav {
namespace {

// The label is the same for all tracks, so a later change to it is easy to tell from the starting
// state.
Track track(std::string id, std::optional<uint32_t> mmsi, TrackType type = TrackType::manual) {
  Track t;
  t.id = std::move(id);
  t.track_type = type;
  t.label = "x";
  t.mmsi = mmsi;
  return t;
}

// The id the same-MMSI look-up gives, or "" for none.
std::string twin(const TrackTable& table, uint32_t mmsi, std::string_view except = {}) {
  // The look-up answers with a pointer, null when no track matches. The text is copied out, so the
  // result does not depend on what happens to the table next.
  const std::string* id = table.find_id_by_mmsi(mmsi, except);
  return id == nullptr ? "" : *id;
}

TEST(TrackTable, SameMmsiLookUpFollowsEveryChange) {
  TrackTable table;
  table.insert_or_assign("OWN-1", track("OWN-1", 1, TrackType::ownship));
  EXPECT_EQ(twin(table, 1), "") << "an own ship is never a twin";
  table.insert_or_assign("M-1", track("M-1", 1));
  EXPECT_EQ(twin(table, 1), "M-1");
  EXPECT_EQ(twin(table, 1, "M-1"), "") << "the excepted id is skipped";
  EXPECT_EQ(twin(table, 2), "");

  EXPECT_TRUE(table.update("M-1", [](Track& t) { t.mmsi = 2; }));
  EXPECT_EQ(twin(table, 1), "");
  EXPECT_EQ(twin(table, 2), "M-1");
  EXPECT_FALSE(table.update("M-9", [](Track& t) { t.mmsi = 3; }));

  table.insert_or_assign("M-1", track("M-1", std::nullopt));
  EXPECT_EQ(twin(table, 2), "") << "a replacing track brings its own MMSI";
  // M-1 is still held, though without an MMSI, so nothing is stored and MMSI 4 stays unknown. With
  // the free id M-2 the same call succeeds.
  EXPECT_FALSE(table.emplace("M-1", track("M-1", 4)));
  EXPECT_EQ(twin(table, 4), "") << "emplace keeps the held track";
  EXPECT_TRUE(table.emplace("M-2", track("M-2", 4)));
  EXPECT_EQ(twin(table, 4), "M-2");
  ASSERT_TRUE(table.extract("M-2"));
  EXPECT_EQ(twin(table, 4), "");
  table.insert_or_assign("M-3", track("M-3", 5));
  EXPECT_EQ(table.erase("M-3"), 1u);
  EXPECT_EQ(table.erase("M-3"), 0u);
  EXPECT_EQ(twin(table, 5), "");
  table.insert_or_assign("M-4", track("M-4", 6));
  table.clear();
  EXPECT_EQ(twin(table, 6), "");
  EXPECT_TRUE(table.empty());
}

TEST(TrackTable, StoringAMovedTrackUnderItsOwnIdKeepsTheId) {
  TrackTable table;
  Track t = track("M-1", 1);
  // The key refers to the id inside the very track being moved. The table has to secure the key
  // before it moves the track, or it could store it under an emptied id.
  table.insert_or_assign(t.id, std::move(t));
  Track u = track("M-2", 2);
  EXPECT_TRUE(table.emplace(u.id, std::move(u)));
  EXPECT_TRUE(table.contains("M-1"));
  EXPECT_TRUE(table.contains("M-2"));
  EXPECT_EQ(twin(table, 1), "M-1");
}

TEST(TrackTable, SnapshotsAndCopiesKeepTheTracksAsTheyWere) {
  TrackTable table;
  table.insert_or_assign("M-1", track("M-1", 1));
  table.insert_or_assign("M-2", track("M-2", 2));
  // From here the same tracks can be reached through the snapshot, the copy and the table, so a
  // change made through the table must not show in the other two.
  const auto shared = table.share_all();
  const TrackTable copy = table;
  ASSERT_EQ(shared.size(), 2u);

  table.update("M-1", [](Track& t) { t.label = "changed"; });
  // The track taken out must be complete although the snapshot and the copy still hold M-2.
  const std::optional<Track> taken = table.extract("M-2");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, "M-2");
  EXPECT_EQ(table.at("M-1").label, "changed");
  for (const auto& held : shared) EXPECT_EQ(held->label, "x") << held->id;
  EXPECT_EQ(copy.at("M-1").label, "x");
  EXPECT_TRUE(copy.contains("M-2"));
  EXPECT_FALSE(copy == table);
  EXPECT_THROW((void)table.at("M-2"), std::out_of_range);

  // Unshared, a track is changed in place.
  const Track* before = table.find("M-1");
  // The first update gave the table its own M-1, while the snapshot and the copy kept the old one.
  // With no other holder left, this update needs no new track and the address stays the same.
  table.update("M-1", [](Track& t) { t.label = "again"; });
  EXPECT_EQ(table.find("M-1"), before);
}

}  // namespace
}  // namespace kestrav
