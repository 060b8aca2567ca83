/*
 * Follows acquisition from the source texts in the configuration to the changed track table. Plain
 * tests cover how a text becomes a source and how a pair of texts becomes a plan. ProcessingTest
 * feeds lines straight into the processing task and then looks at tracks, sensor times and the
 * recording, with no source involved. SessionTest runs the whole supervisor on a shared state:
 * real sources feed it, and signalling a configuration change restarts the session. As a session
 * runs in the background, its tests poll the state and the process-wide log, and know a restart by
 * the second occurrence of a start message.
 */
#include "client/acquisition/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/acquisition/acquisition_test_support.h"
#include "client/acquisition/sources.h"

namespace kestrav {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using test::acquisition_log;
using test::Runtime;
using test::TempDir;
using test::wait_until;

// The own ship's first simulated fix (48.34998, -4.55008) and target 1's first position report.
constexpr const char* kRmc = "$GPRMC,120000,A,4820.999,N,00433.005,W,12.0,250.0,041026,003.0,W*45";
constexpr const char* kAis = "!AIVDM,1,1,,A,13HOFg001OwbecLKaR3Kf9H00000,0*04";
// Key of the track that kAis creates; finding it in the table shows that the message was applied.
constexpr const char* kAisTrack = "AIS-227006140";

// A file that cannot be opened reads as an empty string, so a caller can poll for content. Binary
// mode keeps the line ends as written.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is closed on return, so the text is in the file before a session opens it.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// ---- Source texts and the session's plan

TEST(NmeaSourceTest, ClassifiesSourceTexts) {
  using S = NmeaSource;
  struct Case {
    const char* text;
    NmeaSource expected;
  };
  const std::vector<Case> cases = {
      {"COM4", S{S::Serial{"COM4", 9600}}},
      {"/dev/ttyUSB0", S{S::Serial{"/dev/ttyUSB0", 9600}}},
      {"None", S{S::Serial{"None", 9600}}},
      {"Simulation", S{S::Serial{"Simulation", 9600}}},
      {"UDP:10110", S{S::Serial{"UDP:10110", 9600}}},
      {"TCP://host:1", S{S::Serial{"TCP://host:1", 9600}}},
      {"udp:10110", S{S::Udp{"0.0.0.0:10110"}}},
      {"udp://10110", S{S::Udp{"0.0.0.0:10110"}}},
      {"udp: 10110", S{S::Udp{"0.0.0.0:10110"}}},
      {"udp://192.168.1.20:10110", S{S::Udp{"192.168.1.20:10110"}}},
      {"udp:abc", S{S::Udp{"0.0.0.0:abc"}}},
      {"udp:", S{S::Serial{"udp:", 9600}}},
      {"udp://", S{S::Serial{"udp://", 9600}}},
      {"tcp://192.168.1.20:10110", S{S::Tcp{"192.168.1.20:10110"}}},
      {"tcp://", S{S::Tcp{""}}},
      {"tcp:// h:1", S{S::Tcp{" h:1"}}},
      {"replay:C:\\logs\\a.nmea", S{S::Replay{"C:\\logs\\a.nmea"}}},
      {"replay:", S{S::Replay{""}}},
      {"replay: a", S{S::Replay{" a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_nmea_source(c.text, 9600), c.expected);
  }
}

TEST(NmeaSourceTest, PlansOneTaskPerDistinctSourceAndOneSimulationAtMost) {
  using S = NmeaSource;
  struct Case {
    const char* name;
    const char* gps;
    const char* ais;
    bool simulate_gps;
    bool simulate_ais;
    std::vector<NmeaSource> sources;
  };
  // Sources are compared as trimmed texts: " COM3" and "COM3 " are one port, read once at the GPS
  // rate, but two spellings of one UDP address remain two sources. "none", "simulation" and an
  // empty text add no source, and only when written exactly so.
  const std::vector<Case> cases = {
      {"both simulated", "simulation", "simulation", true, true, {}},
      {"simulated GPS, serial AIS at its own rate",
       "simulation",
       "COM4",
       true,
       false,
       {S{S::Serial{"COM4", 38400}}}},
      {"one port for both, at the GPS rate",
       " COM3",
       "COM3 ",
       false,
       false,
       {S{S::Serial{"COM3", 4800}}}},
      {"nothing", "", "none", false, false, {}},
      {"case matters",
       "None",
       "Simulation",
       false,
       false,
       {S{S::Serial{"None", 4800}}, S{S::Serial{"Simulation", 38400}}}},
      {"two texts, one address",
       "udp:10110",
       "udp://0.0.0.0:10110",
       false,
       false,
       {S{S::Udp{"0.0.0.0:10110"}}, S{S::Udp{"0.0.0.0:10110"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config;
    config.gps_source = c.gps;
    config.ais_source = c.ais;
    // The two rates differ, so the rate in a planned source shows which setting it was taken from.
    config.gps_baudrate = 4800;
    config.ais_baudrate = 38400;
    const AcquisitionPlan plan = plan_acquisition(config);
    EXPECT_EQ(plan.simulate_gps, c.simulate_gps);
    EXPECT_EQ(plan.simulate_ais, c.simulate_ais);
    EXPECT_EQ(plan.sources, c.sources);
  }
}

TEST(NmeaSourceTest, RecordingFileIsNamedByTheSessionStartInUtc) {
  // 1,741,944,605 is 34,205 seconds after midnight UTC on 14 March 2025, that is 09:30:05,
  // whatever the local time zone.
  EXPECT_EQ(recording_path("/data", UtcTime::from_unix(1'741'944'605)),
            std::filesystem::path("/data/recordings/20250314-093005.nmea"));
}

// ---- Processing task

class ProcessingTest : public ::testing::Test {
 protected:
  ProcessingTest() {
    acquisition_log().clear();
    ClientConfig config = default_client_config();
    // With both sources off, whatever changes in the tables comes from the lines a test passes to
    // process().
    config.gps_source = "none";
    config.ais_source = "none";
    state_.emplace(test::make_test_state(runtime_, dir_, config));
  }

  // Queues the lines, closes the queue and runs the processing task to its end.
  void process(const std::vector<std::string>& lines, std::optional<RecordingFile> recording) {
    LineQueue queue = make_nmea_lines(runtime_.executor());
    auto feed = [&]() -> awaitable<void> {
      // All lines are sent before anything takes them, so a test must pass no more than the queue
      // can hold, or this send would wait for ever.
      for (const std::string& line : lines) EXPECT_TRUE(co_await queue.sender.send(line));
      // The processing task ends when its queue does, so the last sender has to go before the task
      // is awaited below.
      queue.sender = LineSender();
      // The task consumes its state, so it gets a clone; the test then reads the results through
      // state_, whose tables the clone shares.
      AppState state = clone_app_state(*state_);
      co_await process_nmea_lines(std::move(state), std::move(queue.receiver),
                                  std::move(recording));
    };
    runtime_.run(feed());
  }

  std::optional<Track> track(const std::string& id) {
    // The track is copied inside the callback, since the pointer from find() belongs to the table
    // and must not be used once read() has returned.
    return state_->track_table->read([&](const TrackTable& t) -> std::optional<Track> {
      const Track* found = t.find(id);
      if (found == nullptr) return std::nullopt;
      return *found;
    });
  }
  SensorStatus sensors() { return state_->sensor_status->snapshot(); }

  // Declared first and so destroyed last, after the state that was built on it.
  Runtime runtime_;
  TempDir dir_;
  std::optional<AppState> state_;
};

TEST_F(ProcessingTest, RecordsEveryLineAsReceivedAndAppliesTheValidOnes) {
  const std::filesystem::path path = dir_ / "rec.nmea";
  Result<RecordingFile> file = runtime_.run(open_recording_file(path));
  ASSERT_TRUE(file.ok());
  // The recording takes each line as it came, with its blanks, even the blank line and the invalid
  // sentences. Only the first and last change a track, and the blanks around the first do not stop
  // it.
  const std::vector<std::string> lines = {
      std::string("  ") + kRmc + " ", "garbage", "   ", "$GPRMC,bad*00", kAis,
  };
  const std::string own_id = own_track_id(*state_);
  process(lines, std::move(file).value());

  std::string expected;
  for (const std::string& line : lines) expected += line + "\n";
  EXPECT_EQ(read_file(path), expected);
  std::optional<Track> own = track(own_id);
  ASSERT_TRUE(own);
  // The sentence holds degrees and minutes: 4820.999 is 48 + 20.999 / 60 = 48.349983, and
  // 00433.005 W is -(4 + 33.005 / 60) = -4.550083.
  EXPECT_NEAR(own->position.latitude, 48.34998, 1e-5);
  EXPECT_NEAR(own->position.longitude, -4.550083, 1e-5);
  EXPECT_EQ(own->trail.size(), 1u);
  EXPECT_TRUE(track(kAisTrack));
  EXPECT_TRUE(sensors().last_gps);
  EXPECT_TRUE(sensors().last_ais);
}

TEST_F(ProcessingTest, AFixWithoutOwnShipTrackLeavesTheFixTimeAlone) {
  const std::string own_id = own_track_id(*state_);
  // The fix is valid but has no track to move, and the time of the last fix is set only when it
  // moved one.
  state_->track_table->write([&](TrackTable& t) { t.erase(own_id); });
  process({kRmc}, std::nullopt);
  EXPECT_FALSE(track(own_id));
  EXPECT_FALSE(sensors().last_gps);
}

TEST_F(ProcessingTest, AnAisMessageCountsOnceItsLastFragmentHasComeEvenWhenItMovesNoTrack) {
  // Static data (type 5) of a vessel that has no track: no track changes, yet reception counts.
  const std::string first =
      "!AIVDM,2,1,1,A,55?MbV02;H;s<HtKR20EHE:0@T4@Dn2222222216L961O5Gf0NSQEp6ClRp8,0*1C";
  const std::string second = "!AIVDM,2,2,1,A,88888888880,2*25";
  const size_t tracks_before =
      state_->track_table->read([](const TrackTable& t) { return t.size(); });
  // Half a message is not a message: the first fragment alone must leave the reception time unset.
  process({first}, std::nullopt);
  EXPECT_FALSE(sensors().last_ais);
  // Both fragments are sent again, so the result does not depend on whether a new run still knows
  // the fragment from the run before.
  process({first, second}, std::nullopt);
  EXPECT_TRUE(sensors().last_ais);
  EXPECT_EQ(state_->track_table->read([](const TrackTable& t) { return t.size(); }), tracks_before);
}

TEST_F(ProcessingTest, AFailedRecordingWriteWarnsOnceAndProcessingGoesOn) {
  // Writes to /dev/full fail with "no space left".
  Result<RecordingFile> file = runtime_.run(open_recording_file("/dev/full"));
  ASSERT_TRUE(file.ok());
  process({"first", kRmc, kAis}, std::move(file).value());
  // Three lines were to be recorded, yet the failure is reported once, and the checks below show
  // that the lines still reached the tracks.
  EXPECT_EQ(acquisition_log().count("Enregistrement NMEA interrompu : "), 1u);
  EXPECT_TRUE(track(kAisTrack));
  EXPECT_TRUE(sensors().last_gps);
}

TEST(RecordingTest, TwoSessionsInTheSameSecondKeepBothStreams) {
  Runtime runtime;
  TempDir dir;
  // The name has a resolution of one second, so two sessions started within it get the same path.
  const std::filesystem::path path = recording_path(dir.path(), UtcTime::from_unix(1'741'944'605));
  for (const char* line : {"first session", "second session"}) {
    // Opened anew on each turn: the second opening must add to the file and not empty it.
    Result<RecordingFile> file = runtime.run(open_recording_file(path));
    ASSERT_TRUE(file.ok());
    LineBatch lines;
    lines.add(line);
    // An empty line is recorded too, as a bare line feed, hence the doubled line ends expected
    // below.
    lines.add("");
    ASSERT_TRUE(runtime.run(file->append_lines(lines)).ok());
  }
  EXPECT_EQ(read_file(path), "first session\n\nsecond session\n\n");
}

// ---- Sessions under the supervisor, with real sources

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() { acquisition_log().clear(); }
  // Closing the change channel is what tells the supervisor to finish. The wait is bounded, so a
  // session that does not end cannot hang the test program here. A test that failed before start()
  // completed may have no state or no valid future, hence the two checks.
  ~SessionTest() override {
    if (state_) {
      state_->config_changes->close();
      if (supervisor_.valid()) supervisor_.wait_for(std::chrono::seconds(5));
    }
  }

  void start(const std::string& gps, const std::string& ais, bool record = false) {
    ClientConfig config = default_client_config();
    config.gps_source = gps;
    config.ais_source = ais;
    config.record_nmea = record;
    state_.emplace(test::make_test_state(runtime_, dir_, config));
    own_id_ = own_track_id(*state_);
    // subscribe() is evaluated here, before start() returns, so a signal sent right afterwards
    // cannot come before the subscription.
    supervisor_ = asio::co_spawn(
        runtime_.io(),
        run_acquisition(clone_app_state(*state_), state_->config_changes->subscribe()),
        asio::use_future);
  }

  void change_config(const std::string& gps, const std::string& ais) {
    // The new values are written before the signal; the other way round, the supervisor could
    // restart on the old ones.
    state_->client_config->write([&](ClientConfig& c) {
      c.gps_source = gps;
      c.ais_source = ais;
    });
    state_->config_changes->signal();
  }

  bool has_track(const std::string& id) {
    return state_->track_table->read([&](const TrackTable& t) { return t.contains(id); });
  }
  double own_latitude() {
    // at() requires the own ship's track to be in the table, which holds for a state built by
    // start() as long as the test does not erase it.
    return state_->track_table->read(
        [&](const TrackTable& t) { return t.at(own_id_).position.latitude; });
  }
  // Both roads reached the track table and the sensor times.
  bool both_applied() {
    const SensorStatus s = state_->sensor_status->snapshot();
    // 48.35 is the latitude before any fix. The first fix gives about 48.34998, so exact
    // inequality is enough to show that one was applied.
    return s.last_gps && s.last_ais && has_track(kAisTrack) && own_latitude() != 48.35;
  }

  Runtime runtime_;
  TempDir dir_;
  std::optional<AppState> state_;
  std::string own_id_;
  // A future from use_future does not wait in its destructor, which is why the fixture's
  // destructor waits explicitly.
  std::future<void> supervisor_;
};

TEST_F(SessionTest, TheDefaultSimulationMovesTheOwnShipAndItsTargets) {
  start("simulation", "simulation");
  ASSERT_TRUE(wait_until([&] { return both_applied(); }));
  // both_applied() looks for one target only; the other two simulated vessels are awaited by their
  // own keys.
  EXPECT_TRUE(wait_until([&] { return has_track("AIS-228123000") && has_track("AIS-227778900"); }));
}

TEST_F(SessionTest, ASerialPortDrivesTheTracks) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string port = ptsname(master);
  start(port, "none");
  // The port is set to raw mode when opened: write only after that.
  ASSERT_TRUE(wait_until([&] {
    return acquisition_log().count("Acquisition NMEA démarrée sur " + port + " (4800 bauds)") == 1;
  }));
  const std::string data = std::string(kRmc) + "\r\n" + kAis + "\r\n";
  // One port carries both kinds of sentence: the AIS source is "none", yet its message must be
  // applied too.
  ASSERT_EQ(::write(master, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_TRUE(wait_until([&] { return both_applied(); }));
  ::close(master);
}

TEST_F(SessionTest, ATcpServerDrivesTheTracks) {
  asio::io_context server_io;
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  start("tcp://" + address, "none");
  // accept blocks until the session has connected, so the write below needs no further waiting.
  asio::ip::tcp::socket peer = acceptor.accept();
  asio::write(peer, asio::buffer(std::string(kRmc) + "\n" + kAis + "\n"));
  EXPECT_TRUE(wait_until([&] { return both_applied(); }));
  EXPECT_EQ(acquisition_log().count("Acquisition NMEA TCP connectée à " + address), 1u);
}

TEST_F(SessionTest, AUdpPortDrivesTheTracksAndIsBoundAgainAfterARestart) {
  // A port that is free now.
  asio::io_context io;
  uint16_t port = 0;
  {
    asio::ip::udp::socket probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  const std::string text = "udp://127.0.0.1:" + std::to_string(port);
  // The same text for both settings must lead to one source: a second one would fail to bind the
  // port and log the refusal ruled out below.
  start(text, text);
  const std::string active = "Acquisition NMEA UDP active sur 127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(wait_until([&] { return acquisition_log().count(active) == 1; }));
  asio::ip::udp::socket sender(io, asio::ip::udp::v4());
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  sender.send_to(asio::buffer(std::string(kRmc) + "\r\n" + kAis + "\r\n"), to);
  ASSERT_TRUE(wait_until([&] { return both_applied(); }));

  // A change that touches no source still restarts, and the new session binds the same port.
  state_->track_table->write([](TrackTable& t) { t.erase(kAisTrack); });
  // The configuration is left as it is, so the restart can come from the signal alone.
  state_->config_changes->signal();
  // The second message appears only if the old session has let go of the port before the new one
  // binds it.
  ASSERT_TRUE(wait_until([&] { return acquisition_log().count(active) == 2; }));
  EXPECT_EQ(acquisition_log().count("Configuration modifiée : redémarrage de l'acquisition NMEA"),
            1u);
  EXPECT_EQ(acquisition_log().count("Écoute NMEA UDP impossible"), 0u);
  sender.send_to(asio::buffer(std::string(kAis)), to);
  // The track was erased before the restart, so its return shows that the new session delivers
  // datagrams.
  EXPECT_TRUE(wait_until([&] { return has_track(kAisTrack); }));
}

TEST_F(SessionTest, AReplayFileDrivesTheTracksAndIsRecordedLineForLine) {
  const std::filesystem::path file = dir_ / "trip.nmea";
  // The file has an empty line and leading blanks, but the recording expected below has neither:
  // the replay source trims lines and drops blank ones before they reach the queue.
  write_file(file, std::string(kRmc) + "\r\n\r\n  " + kAis + "\n");
  start("replay:" + file.string(), "none", true);
  ASSERT_TRUE(wait_until([&] { return both_applied(); }));
  ASSERT_TRUE(wait_until([&] { return acquisition_log().count("Rejeu NMEA terminé : ") == 1; }));

  // The file is named by the time at which the session started, which the test cannot predict, so
  // its path is read from the sensor status.
  const std::optional<std::filesystem::path> recording =
      state_->sensor_status->snapshot().recording;
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->parent_path(), dir_ / "recordings");
  EXPECT_EQ(recording->extension(), ".nmea");
  EXPECT_TRUE(
      wait_until([&] { return read_file(*recording) == std::string(kRmc) + "\n" + kAis + "\n"; }));
}

TEST_F(SessionTest, StoppingASessionDoesNotWaitOnAPipeWithoutWriter) {
  const std::filesystem::path fifo = dir_ / "feed";
  // A plain open of a pipe for reading blocks until some process opens it for writing, which
  // nobody does here, so an abort must not depend on that open or a read ever finishing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  start("replay:" + fifo.string(), "none");
  ASSERT_TRUE(wait_until([&] { return acquisition_log().count("Rejeu NMEA : ") == 1; }));
  // The next session plays the file again: its INFO line shows the old one has ended.
  change_config("replay:" + fifo.string(), "simulation");
  ASSERT_TRUE(wait_until([&] { return acquisition_log().count("Rejeu NMEA : ") == 2; }));
  // The new session's replay is stuck on the same pipe, so this track can only come from the
  // simulation, which must run regardless.
  EXPECT_TRUE(wait_until([&] { return has_track(kAisTrack); }));
}

TEST_F(SessionTest, StoppingASessionReleasesAQuietSerialPort) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string port = ptsname(master);
  start(port, "none");
  const std::string opened = "Acquisition NMEA démarrée sur " + port;
  ASSERT_TRUE(wait_until([&] { return acquisition_log().count(opened) == 1; }));
  // Nothing is ever written to the master side, so no incoming byte can end the source's wait; the
  // restart itself has to.
  state_->config_changes->signal();
  ASSERT_TRUE(wait_until([&] { return acquisition_log().count(opened) == 2; }));
  ::close(master);
}

TEST(ShutdownTest, TheRuntimeStopsWithASessionStillRunning) {
  // At process end the runtime stops under live tasks: destroying their pending waits must not
  // deadlock on the line queue, whichever end goes first.
  TempDir dir;
  asio::io_context server_io;
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  // The state and the peer are declared outside the inner block so that they outlive the runtime,
  // which is destroyed at its closing brace with the session still running.
  std::optional<AppState> state;
  std::optional<asio::ip::tcp::socket> peer;
  {
    Runtime runtime;
    ClientConfig config = default_client_config();
    config.ais_source = "tcp://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    state.emplace(test::make_test_state(runtime, dir, config));
    // Detached, because no one waits for this session: it is meant to be cut off.
    asio::co_spawn(runtime.io(),
                   run_acquisition(clone_app_state(*state), state->config_changes->subscribe()),
                   asio::detached);
    peer.emplace(acceptor.accept());
    // The peer sends nothing, so this fix comes from the default GPS source. Waiting for it makes
    // sure that lines are flowing through the queue when the runtime goes.
    ASSERT_TRUE(wait_until([&] { return state->sensor_status->snapshot().last_gps.has_value(); }));
  }
  // Getting here is the check itself: a deadlock in the runtime's destructor would hang the test
  // before this line.
  SUCCEED();
}

}  // namespace
}  // namespace kestrav
