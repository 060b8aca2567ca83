// The station's track table: tracks by id, with an index from MMSI to the ids carrying it so that
// a same-MMSI look-up takes constant time. Tracks are held by shared handle: a copy of the table,
// or of its handles (share_all), costs no track copy, and a track still shared with such a copy
// is copied only when it is next changed. Not thread-safe: the state's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/track.h"

namespace kestrav {

class TrackTable {
  // Looks ids up by string_view, without building a string.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>()(id); }
  };
  using Map = std::unordered_map<std::string, std::shared_ptr<Track>, IdHash, std::equal_to<>>;

 public:
  // Visits (id, track) pairs in the table's own order; tracks are read-only through it.
  class const_iterator {
   public:
    using value_type = std::pair<const std::string&, const Track&>;
    explicit const_iterator(Map::const_iterator at) : at_(at) {}
    value_type operator*() const { return {at_->first, *at_->second}; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    Map::const_iterator at_;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return const_iterator(tracks_.begin()); }
  const_iterator end() const { return const_iterator(tracks_.end()); }
  std::size_t size() const { return tracks_.size(); }
  bool empty() const { return tracks_.empty(); }
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  std::size_t count(std::string_view id) const { return contains(id) ? 1 : 0; }
  // The track held under id, or nullptr.
  const Track* find(std::string_view id) const;
  // The track held under id; throws std::out_of_range when there is none.
  const Track& at(std::string_view id) const;
  // The id of a track other than an own ship, and not held under except_id, that carries this
  // MMSI, or nullptr; any one of them when there are several. Valid until the table changes.
  const std::string* find_id_by_mmsi(uint32_t mmsi, std::string_view except_id = {}) const;
  // Handles on every track, in the table's order: a snapshot taken in the time of one copy per
  // track handle, whose tracks no later change of the table alters.
  std::vector<std::shared_ptr<const Track>> share_all() const;

  // Stores the track under id, replacing any held there. The track is taken by reference, as a
  // map's is, so that `insert_or_assign(t.id, std::move(t))` reads the id before the move.
  void insert_or_assign(std::string id, Track&& track);
  void insert_or_assign(std::string id, const Track& track) {
    insert_or_assign(std::move(id), Track(track));
  }
  // Stores the track under id unless one is held there; true when it was stored.
  bool emplace(std::string id, Track&& track);
  bool emplace(std::string id, const Track& track) { return emplace(std::move(id), Track(track)); }
  // Removes the track held under id; the number removed (0 or 1).
  std::size_t erase(std::string_view id);
  // Removes the track held under id and gives it.
  std::optional<Track> extract(std::string_view id);
  void clear();
  // Runs change(Track&) on the track held under id and keeps the index up to date; false when no
  // track is held there. The change must not alter the track's id.
  template <class Change>
  bool update(std::string_view id, Change&& change) {
    Track* track = writable(id);
    if (track == nullptr) return false;
    const std::optional<uint32_t> mmsi = track->mmsi;
    std::forward<Change>(change)(*track);
    if (track->mmsi != mmsi) reindex(id, mmsi, track->mmsi);
    return true;
  }

  // Same ids holding equal tracks.
  bool operator==(const TrackTable& other) const;

 private:
  // The track under id, copied first when a snapshot still shares it; nullptr when not held.
  Track* writable(std::string_view id);
  void reindex(std::string_view id, std::optional<uint32_t> before, std::optional<uint32_t> after);
  void index(const std::string& id, std::optional<uint32_t> mmsi);
  void unindex(std::string_view id, std::optional<uint32_t> mmsi);

  Map tracks_;
  // MMSI to the ids of the tracks carrying it (most often one).
  std::unordered_map<uint32_t, std::vector<std::string>> by_mmsi_;
};

}  // namespace kestrav
