#include "core/track_table.h"

#include <algorithm>
#include <stdexcept>

namespace kestrav {

namespace {

// Whether a snapshot still holds the track. The handle is copied rather than its count read:
// copying is an atomic read-modify-write of the count, which makes the release of a snapshot's
// handle by another thread, and so every read that thread made of the track, happen before the
// caller changes the track in place. Snapshots only take handles under the table's read lock,
// which the caller's write lock excludes, so a count found alone cannot grow meanwhile.
bool shared_with_snapshot(const std::shared_ptr<Track>& held) {
  const std::shared_ptr<Track> probe = held;
  return probe.use_count() > 2;
}

}  // namespace

const Track* TrackTable::find(std::string_view id) const {
  const auto it = tracks_.find(id);
  return it == tracks_.end() ? nullptr : it->second.get();
}

const Track& TrackTable::at(std::string_view id) const {
  const Track* track = find(id);
  if (track == nullptr) throw std::out_of_range("no track " + std::string(id));
  return *track;
}

const std::string* TrackTable::find_id_by_mmsi(uint32_t mmsi, std::string_view except_id) const {
  const auto ids = by_mmsi_.find(mmsi);
  if (ids == by_mmsi_.end()) return nullptr;
  for (const std::string& id : ids->second) {
    if (id == except_id) continue;
    const Track* track = find(id);
    if (track != nullptr && track->track_type != TrackType::ownship) return &id;
  }
  return nullptr;
}

std::vector<std::shared_ptr<const Track>> TrackTable::share_all() const {
  std::vector<std::shared_ptr<const Track>> all;
  all.reserve(tracks_.size());
  for (const auto& [id, track] : tracks_) all.push_back(track);
  return all;
}

void TrackTable::insert_or_assign(std::string id, Track&& track) {
  auto held = tracks_.find(id);
  if (held != tracks_.end()) {
    unindex(id, held->second->mmsi);
    index(id, track.mmsi);
    held->second = std::make_shared<Track>(std::move(track));
    return;
  }
  index(id, track.mmsi);
  tracks_.emplace(std::move(id), std::make_shared<Track>(std::move(track)));
}

bool TrackTable::emplace(std::string id, Track&& track) {
  if (tracks_.contains(id)) return false;
  insert_or_assign(std::move(id), std::move(track));
  return true;
}

std::size_t TrackTable::erase(std::string_view id) {
  const auto held = tracks_.find(id);
  if (held == tracks_.end()) return 0;
  unindex(id, held->second->mmsi);
  tracks_.erase(held);
  return 1;
}

std::optional<Track> TrackTable::extract(std::string_view id) {
  const auto held = tracks_.find(id);
  if (held == tracks_.end()) return std::nullopt;
  unindex(id, held->second->mmsi);
  // Moved out when this table alone holds it, copied when a snapshot still shares it.
  std::optional<Track> track = shared_with_snapshot(held->second)
                                   ? std::optional<Track>(*held->second)
                                   : std::optional<Track>(std::move(*held->second));
  tracks_.erase(held);
  return track;
}

void TrackTable::clear() {
  tracks_.clear();
  by_mmsi_.clear();
}

bool TrackTable::operator==(const TrackTable& other) const {
  if (tracks_.size() != other.tracks_.size()) return false;
  return std::all_of(tracks_.begin(), tracks_.end(), [&](const auto& entry) {
    const Track* theirs = other.find(entry.first);
    return theirs != nullptr && *theirs == *entry.second;
  });
}

Track* TrackTable::writable(std::string_view id) {
  const auto held = tracks_.find(id);
  if (held == tracks_.end()) return nullptr;
  if (shared_with_snapshot(held->second)) held->second = std::make_shared<Track>(*held->second);
  return held->second.get();
}

void TrackTable::reindex(std::string_view id, std::optional<uint32_t> before,
                         std::optional<uint32_t> after) {
  unindex(id, before);
  index(std::string(id), after);
}

void TrackTable::index(const std::string& id, std::optional<uint32_t> mmsi) {
  if (mmsi) by_mmsi_[*mmsi].push_back(id);
}

void TrackTable::unindex(std::string_view id, std::optional<uint32_t> mmsi) {
  if (!mmsi) return;
  const auto ids = by_mmsi_.find(*mmsi);
  if (ids == by_mmsi_.end()) return;
  std::erase(ids->second, id);
  if (ids->second.empty()) by_mmsi_.erase(ids);
}

}  // namespace kestrav
