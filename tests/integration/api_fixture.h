// The local API as the page meets it: a real store in a temporary folder, the shared state built
// from it, the track, chat and station routes served on 127.0.0.1 port 0, and helpers that speak
// HTTP to it and read back the rows left in the SQLite file.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/api/chat.h"
#include "client/api/local_api_test_support.h"
#include "client/api/stations.h"
#include "client/api/tracks.h"
#include "client/config.h"
#include "client/server/http_test_support.h"
#include "client/server/router.h"
#include "client/state.h"
#include "client/store.h"
#include "client/store_test_support.h"
#include "records/track.h"
#include "records/user.h"

namespace kestrav::testing {

inline constexpr std::string_view kClientId = "CLI-0A1B2C";
inline constexpr std::string_view kCallsign = "PAT-07";
inline constexpr std::string_view kOwnId = "OWN-CLI-0A1B2C";

class LocalApiTest : public ::testing::Test {
 protected:
  LocalApiTest() {
    config_.client_id = std::string(kClientId);
    config_.callsign = std::string(kCallsign);
    start();
  }
  ~LocalApiTest() override { stop(); }

  // The back-end as a restart brings it up: a new pool on the same file, the state rebuilt from
  // the stored tracks, a new server.
  void start() {
    auto groups = [](const AppState& state) {
      std::vector<Route> table;
      append_routes(table, track_routes(state));
      append_routes(table, chat_routes(state));
      append_routes(table, station_routes(state));
      return table;
    };
    api_.emplace(dir_.path(), config_, groups);
  }
  void stop() { api_.reset(); }
  void restart() {
    stop();
    start();
  }

  AppState& state() { return api_->state(); }
  unsigned short port() const { return api_->port(); }
  std::filesystem::path db_path() const { return dir_ / "kestrav-client.db"; }

  RawResponse send(std::string_view method, std::string_view path, std::string_view body = {},
                   std::string_view content_type = "application/json") {
    std::vector<std::string> extra;
    if (method == "POST") extra.push_back("Content-Type: " + std::string(content_type));
    return local_request(api_->port(), method, path, std::move(extra), body);
  }
  RawResponse get(std::string_view path) { return send("GET", path); }
  RawResponse post(std::string_view path, std::string_view body,
                   std::string_view content_type = "application/json") {
    return send("POST", path, body, content_type);
  }
  RawResponse del(std::string_view path) { return send("DELETE", path); }

  // The payloads of the outbox, oldest first.
  std::vector<std::string> outbox() {
    SQLite::Database db(db_path(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT payload FROM outbox ORDER BY seq");
    std::vector<std::string> rows;
    while (query.executeStep()) rows.push_back(query.getColumn(0).getString());
    return rows;
  }
  // The json column of the tracks row with this id, if any.
  std::optional<std::string> track_row(std::string_view id) {
    SQLite::Database db(db_path(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT json FROM tracks WHERE id = ?");
    query.bind(1, std::string(id));
    if (!query.executeStep()) return std::nullopt;
    return query.getColumn(0).getString();
  }
  int track_row_count() {
    SQLite::Database db(db_path(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM tracks").getInt();
  }
  // Makes every later statement of this kind fail inside SQLite, as a full disk or a damaged
  // file would, while the rest of the store keeps working.
  void fail_statement(std::string_view table, std::string_view operation) {
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE);
    db.exec("CREATE TRIGGER fail_" + std::string(operation) + "_" + std::string(table) +
            " BEFORE " + std::string(operation) + " ON " + std::string(table) +
            " BEGIN SELECT RAISE(ABORT, 'refusé par le test'); END");
  }

  // Signs a user in as the login would.
  void sign_in(std::optional<std::string> callsign, std::string display_name, UserRole role) {
    UserProfile user;
    user.id = "U-1";
    user.username = "operateur";
    user.display_name = std::move(display_name);
    user.callsign = std::move(callsign);
    user.role = role;
    state().account_state->write([&](AccountState& account) { account.user = std::move(user); });
  }

  // Puts a track in the table as acquisition or the sync link would.
  void hold(const Track& track) {
    state().track_table->write([&](TrackTable& table) { table.insert_or_assign(track.id, track); });
  }
  std::optional<Track> held(const std::string& id) {
    return state().track_table->read([&](const TrackTable& table) -> std::optional<Track> {
      const Track* track = table.find(id);
      if (track == nullptr) return std::nullopt;
      return *track;
    });
  }

  test::TempDir dir_;
  ClientConfig config_ = default_client_config();
  std::optional<LocalApi> api_;
};

}  // namespace kestrav::testing
