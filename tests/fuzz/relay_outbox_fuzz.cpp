// A relay_outbox row as the disk gives it back to the replay: method, path, content type and body
// read back, sent to the COP server (the fake peer, which refuses it) and the refusal recorded for
// the page. An input is the method, the path and the content type, each ended by a NUL byte, then
// the body (any bytes); with fewer fields the content type is NULL and the missing texts are
// empty. The first byte chooses how each column is stored: its bits store the texts as blobs and
// the body as text, as a file written by another program may hold them.
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/relay/relay_queue.h"
#include "fuzz_peer.h"
#include "fuzz_station.h"

namespace {

using kestrav::fuzz::require;

constexpr std::string_view kRefusal =
    "HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\nContent-Length: 22\r\n\r\n"
    R"({"error":"déjà pris"})";

struct Row {
  unsigned storage = 0;
  std::string method;
  std::string path;
  std::optional<std::string> content_type;
  std::string body;
};

Row read_row(std::string_view input) {
  Row row;
  if (input.empty()) return row;
  row.storage = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  auto field = [&input]() -> std::optional<std::string> {
    const size_t end = input.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    std::string text(input.substr(0, end));
    input.remove_prefix(end + 1);
    return text;
  };
  std::optional<std::string> method = field();
  std::optional<std::string> path = method ? field() : std::nullopt;
  row.content_type = path ? field() : std::nullopt;
  row.method = method.value_or(std::string());
  row.path = path.value_or(std::string());
  row.body = std::string(input);
  return row;
}

void bind_column(SQLite::Statement& insert, int index, const std::string& bytes, bool as_blob) {
  if (as_blob) {
    insert.bind(index, static_cast<const void*>(bytes.data()), static_cast<int>(bytes.size()));
  } else {
    insert.bindNoCopy(index, bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrav::fuzz::FuzzStation& station = kestrav::fuzz::station_behind_peer(kRefusal);
  const kestrav::AppState& state = station.state();

  const Row row = read_row(std::string_view(reinterpret_cast<const char*>(data), size));
  auto store = [&row](SQLite::Database& db) -> kestrav::Result<void> {
    SQLite::Statement insert(db,
                             "INSERT INTO relay_outbox (method, path, content_type, body, "
                             "created_at) VALUES (?, ?, ?, ?, '2026-03-01T10:00:00Z')");
    bind_column(insert, 1, row.method, row.storage & 1);
    bind_column(insert, 2, row.path, row.storage & 2);
    if (row.content_type) {
      bind_column(insert, 3, *row.content_type, row.storage & 4);
    } else {
      insert.bind(3);
    }
    bind_column(insert, 4, row.body, !(row.storage & 8));
    insert.exec();
    return {};
  };
  require(station.run(state.db_pool.run(std::move(store))).ok(), "the row is stored");

  kestrav::fuzz::replay_one_write(station);
  station.settle();
  return 0;
}
