// The NMEA/AIS road: a byte stream (TCP, serial, replay file) or a UDP datagram cut into lines,
// each line through fragment assembly, sentence reading and AIS decoding into the track table.
// Each line also goes through a second time with its checksum made right, so that the fuzzer
// reaches the readers behind the checksum check.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "client/acquisition/sources.h"
#include "core/track.h"
#include "core/track_table.h"
#include "fuzz_support.h"
#include "nmea/ais.h"
#include "nmea/line_reader.h"
#include "nmea/processing.h"
#include "nmea/sentence.h"
#include "nmea/targets.h"

namespace {

using kestrav::LineReader;

constexpr std::string_view kClientId = "CLI-F022ED";
constexpr std::string_view kOwnId = "OWN-CLI-F022ED";

// The lines of a byte stream, read as the stream sources read them, chunk bytes at a time.
std::vector<std::string> stream_lines(std::string_view bytes, size_t chunk) {
  std::vector<std::string> lines;
  LineReader reader;
  std::string line;
  for (;;) {
    const LineReader::Step step = reader.next_line(line);
    if (step == LineReader::Step::line) {
      lines.push_back(line);
    } else if (step == LineReader::Step::need_read && !bytes.empty()) {
      const size_t count = std::min({chunk, bytes.size(), reader.read_space().size()});
      std::memcpy(reader.read_space().data(), bytes.data(), count);
      bytes.remove_prefix(count);
      reader.filled(count);
    } else {
      if (step == LineReader::Step::need_read && reader.finish(line) == LineReader::Step::line) {
        lines.push_back(line);
      }
      return lines;
    }
  }
}

// The line with its checksum recomputed over the text before its last "*".
std::string with_checksum_made_right(std::string_view line) {
  const size_t star = line.rfind('*');
  return kestrav::finish_nmea_sentence(line.substr(0, star));
}

void process_lines(const std::vector<std::string>& lines) {
  kestrav::AisFragmentBuffer buffer;
  kestrav::TrackTable tracks;
  kestrav::Track own;
  own.id = std::string(kOwnId);
  own.track_type = kestrav::TrackType::ownship;
  tracks.emplace(own.id, own);
  // A clock of its own, three seconds a line, so that fragment groups also grow stale.
  auto now = kestrav::AisFragmentBuffer::Clock::time_point{};
  for (const std::string& raw : lines) {
    for (const std::string& line : {raw, with_checksum_made_right(raw)}) {
      now += std::chrono::seconds(3);
      const kestrav::DecodedLine decoded = kestrav::decode_line(buffer, line, now);
      kestrav::apply_decoded_line(tracks, decoded, kOwnId, kClientId);
      kestrav::fuzz::require(buffer.group_count() <= kestrav::AisFragmentBuffer::kMaxGroups,
                             "the fragment buffer stays bounded");
    }
  }
  for (const auto& [id, track] : tracks) {
    kestrav::fuzz::require(id == track.id, "a track is filed under its own id");
    kestrav::fuzz::require(track.trail.size() <= kestrav::kTrailLimit, "trails stay bounded");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrav::fuzz::install_silent_logger();
  if (size == 0) return 0;
  // The first byte chooses how many bytes each read of the stream brings.
  const size_t chunk = 1 + data[0] % 97;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  process_lines(stream_lines(bytes, chunk));
  process_lines(kestrav::datagram_lines(bytes));
  return 0;
}
