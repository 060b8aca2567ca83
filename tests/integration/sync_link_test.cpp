// The whole back-end, as the desktop program starts it, linked to the fake COP server over
// loopback: the link comes online, the server's picture reaches the local routes, the station's
// own changes reach the server, and the status and reconnect routes follow the link.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "client/config.h"
#include "fake_cop/fake_cop.h"
#include "nmea/simulation.h"
#include "records/chat.h"
#include "records/station.h"
#include "records/track.h"
#include "station_fixture.h"
#include "support/raw_http.h"

namespace kestrav::testing {
namespace {

using namespace std::chrono_literals;

Track server_track();

class SyncLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new FakeCop();
    trust_ = new TrustOnly(peer_->ca_file());
  }
  static void TearDownTestSuite() {
    delete trust_;
    delete peer_;
  }

  void SetUp() override {
    peer_->reset();
    peer_->add_user("op", "pw", "tok-A1", fake_profile_json("U1", "op"));
    start_station("");
  }
  // The station anew, its AIS read from ais_source.
  void start_station(const std::string& ais_source) {
    station_.reset();
    station_.emplace([&](const std::filesystem::path& dir) {
      ClientConfig config = default_client_config();
      config.client_id = "CLI-0A1B2C";
      config.server_url = peer_->https_url();
      config.ws_url = peer_->wss_url();
      config.username = "op";
      config.password = "pw";
      config.ais_source = ais_source;
      ASSERT_TRUE(save_config(config, dir / "kestrav-client.json").ok());
    });
  }

  std::string link_state() {
    auto answer = json::parse_value(station_->get("/api/sync/status").body);
    if (!answer.ok()) return "?";
    return answer->find("sync")->find("link")->s;
  }
  // The outbox is empty: every change has been confirmed by the server.
  bool nothing_pending() {
    return station_->get("/api/sync/status").body.find(R"("pending_ops":0)") != std::string::npos;
  }
  bool online_with(int accepted) {
    return link_state() == "online" && peer_->frames().accepted == accepted;
  }
  bool peer_got(std::string_view type, std::string_view text) { return peer_count(type, text) > 0; }
  // How many of the frames of that type the peer received hold the text.
  int peer_count(std::string_view type, std::string_view text) {
    int count = 0;
    for (const std::string& frame : peer_->texts()) {
      if (frame.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos &&
          frame.find(text) != std::string::npos) {
        ++count;
      }
    }
    return count;
  }
  int post_track(const std::string& id) {
    Track t = server_track();
    t.id = id;
    t.source_id = "CLI-0A1B2C";
    return station_->send("POST", "/api/tracks", track_to_json(t)).status;
  }

  static FakeCop* peer_;
  static TrustOnly* trust_;
  std::optional<Station> station_;
};
FakeCop* SyncLink::peer_ = nullptr;
TrustOnly* SyncLink::trust_ = nullptr;

Track server_track() {
  Track t;
  t.id = "TRK-SRV1";
  t.track_type = TrackType::manual;
  t.label = "Bouée dérivante";
  t.position.latitude = 48.3;
  t.position.longitude = -4.6;
  t.position.timestamp = UtcTime::from_unix(1'740'830'400);
  t.source_id = "CLI-OTHER";
  t.updated_at = UtcTime::from_unix(1'740'830'400);
  return t;
}

TEST_F(SyncLink, TheServersPictureReachesTheLocalRoutesAndTheStationsChangesReachTheServer) {
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(1); }));

  ChatMessage chat;
  chat.id = "MSG-SRV1";
  chat.sender_id = "U9";
  chat.sender_callsign = "VIGIE";
  chat.channel = "GENERAL";
  chat.text = "Contact au 270";
  chat.created_at = UtcTime::from_unix(1'740'830'400);
  ClientDevice device;
  device.id = "CLI-OTHER";
  device.callsign = "ALPHA";
  device.last_seen = UtcTime::from_unix(1'740'830'400);
  std::string clients;
  write_client_devices({device}, clients);
  peer_->ws_send(R"({"type":"sync_state","payload":{"tracks":[)" + track_to_json(server_track()) +
                 R"(],"clients":)" + clients + R"(,"recent_messages":[)" +
                 chat_message_to_json(chat) + R"(],"server_time":"2025-03-01T12:00:00Z"}})");
  // The snapshot's time is recorded last, once everything else of it is in place.
  ASSERT_TRUE(FakeCop::wait_until([&] {
    return station_->get("/api/sync/status").body.find(R"("last_sync":"2025-03-01T12:00:00Z")") !=
           std::string::npos;
  }));
  EXPECT_NE(station_->get("/api/tracks").body.find("TRK-SRV1"), std::string::npos);
  EXPECT_NE(station_->get("/api/messages").body.find("MSG-SRV1"), std::string::npos);
  EXPECT_NE(station_->get("/api/clients").body.find("CLI-OTHER"), std::string::npos);

  Track mine = server_track();
  mine.id = "TRK-LOCAL1";
  mine.label = "Épave";
  ASSERT_EQ(station_->send("POST", "/api/tracks", track_to_json(mine)).status, 201);
  ASSERT_TRUE(FakeCop::wait_until([&] { return peer_got("offline_batch", "TRK-LOCAL1"); }));
  EXPECT_TRUE(peer_got("offline_batch", R"({"type":"track_upsert","payload":{"id":"TRK-LOCAL1")"));
}

// A path that dies without closing (bytes acknowledged and dropped, nothing answered): the link
// leaves "online" once the server has been silent for the limit, and the changes made meanwhile,
// answered 201 and flushed to the dead path, reach the server once the path is back, each once.
// Pongs that the server sent of its own just before (one numbered ahead of the station's pings,
// one carrying a counter) confirm none of them.
TEST_F(SyncLink, ChangesMadeWhileThePathIsSilentReachTheServerOnceItReturns) {
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(1); }));
  ASSERT_EQ(post_track("TRK-AVANT"), 201);
  // Confirmed before the path dies: only a batch under way then can be sent again.
  ASSERT_TRUE(FakeCop::wait_until([&] { return nothing_pending(); }));
  ASSERT_EQ(peer_count("offline_batch", "TRK-AVANT"), 1);
  peer_->ws_pong_ahead(3);
  peer_->ws_pong("7");
  peer_->silent(true);
  const auto silent_from = std::chrono::steady_clock::now();
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(post_track("TRK-MUET" + std::to_string(i)), 201);
  // Nothing is confirmed while the path is silent.
  std::this_thread::sleep_for(3s);
  EXPECT_NE(station_->get("/api/sync/status").body.find(R"("pending_ops":5)"), std::string::npos);
  ASSERT_TRUE(FakeCop::wait_until([&] { return link_state() != "online"; }, 45s));
  // The last sign of life came at most a tick before the silence.
  EXPECT_LT(std::chrono::steady_clock::now() - silent_from, 42s);
  EXPECT_NE(station_->get("/api/sync/status").body.find("Aucun signe du serveur"),
            std::string::npos);

  peer_->silent(false);
  ASSERT_TRUE(FakeCop::wait_until(
      [&] {
        for (int i = 1; i <= 5; ++i) {
          if (!peer_got("offline_batch", "TRK-MUET" + std::to_string(i))) return false;
        }
        return link_state() == "online";
      },
      60s));
  // Confirmed and gone from the outbox; nothing went twice.
  ASSERT_TRUE(FakeCop::wait_until([&] { return nothing_pending(); }));
  ASSERT_EQ(post_track("TRK-APRES"), 201);
  ASSERT_TRUE(FakeCop::wait_until([&] { return peer_got("offline_batch", "TRK-APRES"); }));
  for (const std::string id : {"TRK-AVANT", "TRK-MUET1", "TRK-MUET5", "TRK-APRES"}) {
    EXPECT_EQ(peer_count("offline_batch", "\"id\":\"" + id + "\""), 1) << id;
  }
}

// A path whose station-to-server direction is dropped while the server still sends (pongs of its
// own every 5 s): the link leaves "online" once the session's pings have waited for the limit,
// and the changes made meanwhile reach the server, once each, when the path is whole again.
TEST_F(SyncLink, APathThatCarriesOnlyTheServersBytesIsNotALiveOne) {
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(1); }));
  peer_->silent(true);
  const auto silent_from = std::chrono::steady_clock::now();
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(post_track("TRK-SOURD" + std::to_string(i)), 201);
  while (link_state() == "online" && std::chrono::steady_clock::now() - silent_from < 60s) {
    peer_->ws_pong("du serveur");
    for (int i = 0; i < 10 && link_state() == "online"; ++i) std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(link_state(), "online");
  EXPECT_LT(std::chrono::steady_clock::now() - silent_from, 45s);
  EXPECT_NE(station_->get("/api/sync/status").body.find("Aucune réponse du serveur"),
            std::string::npos);
  peer_->silent(false);
  ASSERT_TRUE(FakeCop::wait_until([&] { return nothing_pending() && link_state() == "online"; },
                                  60s));
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(peer_count("offline_batch", "\"id\":\"TRK-SOURD" + std::to_string(i) + "\""), 1);
  }
}

// An AIS receiver that feeds the station lines for `vessels` targets on the move, each reporting
// once a second, on one TCP connection (the station connects to it).
class AisFeed {
 public:
  explicit AisFeed(int vessels) {
    for (int i = 0; i < vessels; ++i) {
      SimulatedVessel v;
      v.mmsi = 227'000'100 + static_cast<uint32_t>(i);
      v.latitude = 47.0 + (i % 10) * 0.05;
      v.longitude = -5.0 + (i / 10) * 0.05;
      v.speed_knots = 8.0 + (i % 7);
      v.course_deg = (i * 37) % 360;
      fleet_.push_back(v);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~AisFeed() {
    stop_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string source() const {
    return "tcp://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  void run() {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket peer = acceptor_.accept(ec);
    while (!ec && !stop_) {
      std::string lines;
      for (SimulatedVessel& v : fleet_) {
        advance_one_second(v);
        lines += simulated_aivdm_sentence(v) + "\r\n";
      }
      boost::asio::write(peer, boost::asio::buffer(lines), ec);
      std::this_thread::sleep_for(1s);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{
      io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<SimulatedVessel> fleet_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// A station whose AIS receiver sees 80 vessels on the move, on a path of 16 kB/s each way: its
// own pushes fill the path, yet the path is not taken for dead (one session throughout), and a
// crew change goes before the targets still queued.
TEST_F(SyncLink, TheStationsOwnAisPictureOnANarrowPathLeavesItAliveAndACrewChangeGoesThrough) {
  AisFeed feed(80);
  start_station(feed.source());
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(1); }));
  peer_->rate(16 * 1024);
  std::this_thread::sleep_for(40s);
  const auto posted = std::chrono::steady_clock::now();
  ASSERT_EQ(post_track("TRK-EQUIPAGE"), 201);
  ASSERT_TRUE(FakeCop::wait_until([&] { return peer_got("offline_batch", "TRK-EQUIPAGE"); },
                                  60s));
  const auto reached = std::chrono::steady_clock::now() - posted;
  std::this_thread::sleep_for(15s);
  EXPECT_EQ(peer_->frames().accepted, 1) << station_->get("/api/sync/status").body;
  EXPECT_EQ(link_state(), "online");
  EXPECT_GT(peer_count("track_upsert", "\"AIS-227000179\""), 0);
  EXPECT_LT(reached, 30s);
  peer_->rate(0);
}

// A manual track with a full trail, as the crew leaves behind a contact followed for a while.
Track trailed_track(const std::string& id, const std::string& source) {
  Track t = server_track();
  t.id = id;
  t.source_id = source;
  for (int i = 0; i < 120; ++i) {
    Position p = t.position;
    p.latitude += i * 0.0001;
    p.longitude -= i * 0.00013;
    p.speed_knots = 7.5 + i * 0.01;
    p.course_deg = 231.25;
    p.heading_deg = 229.5;
    p.timestamp = UtcTime::from_unix(1'740'830'400 + i * 5, 250'000'000);
    t.trail.push_back(p);
  }
  return t;
}

// A path that works but carries 16 kB/s each way: a backlog of about 0.8 MB made while the server
// was down reaches it, confirmed, in the first session, and then a server message of about
// 0.75 MB is applied in that same session. Neither is taken for a silent server.
TEST_F(SyncLink, ANarrowPathCarriesALargeBacklogAndALargeServerMessageInOneSession) {
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(1); }));
  peer_->down();
  ASSERT_TRUE(FakeCop::wait_until([&] { return link_state() == "offline"; }));
  std::size_t backlog = 0;
  for (int i = 1; i <= 45; ++i) {
    const std::string body =
        track_to_json(trailed_track("TRK-BORD" + std::to_string(i), "CLI-0A1B2C"));
    backlog += body.size();
    ASSERT_EQ(station_->send("POST", "/api/tracks", body).status, 201);
  }
  ASSERT_GT(backlog, 800'000u);
  peer_->rate(16 * 1024);
  peer_->up();
  ASSERT_EQ(station_->send("POST", "/api/sync/reconnect", "").status, 202);
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(2) && nothing_pending(); }, 180s))
      << station_->get("/api/sync/status").body;
  for (int i : {1, 20, 45}) {
    EXPECT_TRUE(peer_got("offline_batch", "\"id\":\"TRK-BORD" + std::to_string(i) + "\""));
  }
  EXPECT_TRUE(peer_got("sync_since", ""));

  std::string tracks;
  for (int i = 1; i <= 42; ++i) {
    if (i > 1) tracks += ",";
    tracks += track_to_json(trailed_track("TRK-LARGE" + std::to_string(i), "CLI-OTHER"));
  }
  const std::string picture = R"({"type":"sync_state","payload":{"tracks":[)" + tracks +
                              R"(],"clients":[],"recent_messages":[],)"
                              R"("server_time":"2025-03-01T12:30:00Z"})" +
                              "}";
  ASSERT_GT(picture.size(), 750'000u);
  peer_->ws_send(picture);
  ASSERT_TRUE(FakeCop::wait_until(
      [&] {
        return station_->get("/api/sync/status").body.find("2025-03-01T12:30:00Z") !=
               std::string::npos;
      },
      180s))
      << station_->get("/api/sync/status").body;
  EXPECT_NE(station_->get("/api/tracks/TRK-LARGE42").status, 404);
  EXPECT_EQ(peer_->frames().accepted, 2);  // one session for both
  EXPECT_EQ(link_state(), "online");
  peer_->rate(0);
}

TEST_F(SyncLink, ALostLinkShowsOfflineAndTheReconnectRouteBringsItBack) {
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(1); }));
  peer_->down();
  ASSERT_TRUE(FakeCop::wait_until([&] { return link_state() == "offline"; }));
  // The end of the link, or the refused attempt after it, is shown.
  EXPECT_EQ(station_->get("/api/sync/status").body.find(R"("last_error":null)"), std::string::npos);
  peer_->up();
  ASSERT_EQ(station_->send("POST", "/api/sync/reconnect", "").status, 202);
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(2); }));
}

TEST_F(SyncLink, OfflineModeSetThroughTheConfigurationRouteDisablesTheLink) {
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(1); }));
  std::string body = station_->get("/api/config").body;
  std::size_t at = body.find("\"offline_mode\":false");
  ASSERT_NE(at, std::string::npos);
  body.replace(at, std::string("\"offline_mode\":false").size(), "\"offline_mode\":true");
  ASSERT_EQ(station_->send("POST", "/api/config", body).status, 200);
  ASSERT_TRUE(
      FakeCop::wait_until([&] { return link_state() == "disabled" && peer_->frames().open == 0; }));
}

// One local GET on a connection of its own: its answer and how long it took.
struct TimedAnswer {
  RawResponse response;
  std::chrono::steady_clock::duration took{};
  std::optional<std::string> failure;
};
TimedAnswer timed_get(unsigned short port, const std::string& target) {
  TimedAnswer answer;
  auto start = std::chrono::steady_clock::now();
  test::HttpConnection connection(port, 60);
  std::string request = test::request_text(
      "GET", target, {"Host: 127.0.0.1:" + std::to_string(port), "Connection: close"});
  if (!connection.send(request)) {
    answer.failure = "not sent";
  } else {
    answer.failure = connection.read(answer.response);
  }
  answer.took = std::chrono::steady_clock::now() - start;
  return answer;
}

// A server that accepts connections and never answers: behind the 100 tiles of a map view, the
// relayed zone list comes from the station's copy, and every tile answers 204, each within the
// 15-second limit of its own request.
TEST_F(SyncLink, WhenTheServerStopsAnsweringEachRequestEndsWithinItsOwnLimit) {
  ASSERT_TRUE(FakeCop::wait_until([&] { return online_with(1); }));
  peer_->route("GET", "/api/v1/zones", {FakeAnswer{200, R"([{"id":"Z1"}])"}});
  ASSERT_EQ(station_->get("/api/v1/zones").status, 200);
  peer_->silent(true);

  constexpr int kTiles = 100;
  std::vector<TimedAnswer> tiles(kTiles);
  std::vector<std::thread> views;
  for (int i = 0; i < kTiles; ++i) {
    views.emplace_back([&, i] {
      tiles[i] = timed_get(station_->port(), "/api/v1/tiles/osm/7/" + std::to_string(60 + i % 10) +
                                                 "/" + std::to_string(40 + i / 10) + ".png");
    });
  }
  std::this_thread::sleep_for(500ms);
  TimedAnswer zones = timed_get(station_->port(), "/api/v1/zones");
  for (std::thread& t : views) t.join();
  peer_->silent(false);

  ASSERT_FALSE(zones.failure) << *zones.failure;
  EXPECT_EQ(zones.response.status, 200);
  EXPECT_TRUE(zones.response.header("x-kestrav-cache").has_value());
  EXPECT_EQ(zones.response.body, R"([{"id":"Z1"}])");
  EXPECT_LT(zones.took, 18s);
  for (const TimedAnswer& tile : tiles) {
    ASSERT_FALSE(tile.failure) << *tile.failure;
    EXPECT_EQ(tile.response.status, 204);
    EXPECT_LT(tile.took, 18s);
  }
}

}  // namespace
}  // namespace kestrav::testing
