/*
 * Starts whole back-ends in process and checks what a start does to its data folder, its port and
 * the descriptors of the process. Where the start must succeed, most tests build a Station, which
 * runs a callback on its temporary folder before the start and throws if the start fails. Tests
 * that expect an error or choose the port call StationRuntime::start and look at the Result.
 * Standard error must be captured before the Station is built, since the warnings checked here are
 * written during its construction.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "client/config.h"
#include "fake_cop/fake_cop.h"
#include "integration/station_fixture.h"

namespace kestrav {
namespace {

namespace fs = std::filesystem;
using testing::Station;
using testing::StationRuntime;

// Read in binary so that comparisons are byte for byte; a file that cannot be opened gives an
// empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // a station reads it. The folder must already exist.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Start, WithoutConfigurationWritesTheDefaultsSilently) {
  ::testing::internal::CaptureStderr();
  Station station;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto config = load_config(station.config_path());
  ASSERT_TRUE(config.ok()) << config.error().chain();
  // regex_match needs the whole id to fit: six upper-case hexadecimal digits after the prefix, as
  // in CLI-0A1B2C.
  EXPECT_TRUE(std::regex_match(config->client_id, std::regex("CLI-[0-9A-F]{6}")));
  EXPECT_TRUE(fs::exists(station.data_dir() / "kestrav-client.db"));
  EXPECT_EQ(station.get("/api/serial-ports").status, 200);
}

TEST(Start, AnInvalidConfigurationIsKeptAsideAndReplaced) {
  std::string bad = "{ not json";
  ::testing::internal::CaptureStderr();
  // The folder's name is known only once the Station has made it, so the callback hands the path
  // out for the checks below.
  fs::path config_path;
  Station station([&](const fs::path& dir) {
    config_path = dir / "kestrav-client.json";
    write_file(config_path, bad);
  });
  std::string err = ::testing::internal::GetCapturedStderr();
  // Equality on the whole capture also shows that nothing else was written during the start.
  EXPECT_EQ(err, "Avertissement : échec du chargement de " + config_path.string() +
                     " (Format JSON invalide dans " + config_path.string() +
                     "), création des paramètres par défaut\n");
  // The suffix goes after the full name, giving kestrav-client.json.invalid, and the rejected
  // bytes are kept as they were.
  EXPECT_EQ(read_file(config_path.string() + ".invalid"), bad);
  EXPECT_TRUE(load_config(config_path).ok());
}

TEST(Start, AFolderInPlaceOfTheConfigurationIsWarnedAboutAndTheStartGoesOn) {
  ::testing::internal::CaptureStderr();
  fs::path config_path;
  Station station([&](const fs::path& dir) {
    config_path = dir / "kestrav-client.json";
    fs::create_directories(config_path);
  });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Avertissement : échec du chargement de " + config_path.string() +
                     " (Impossible de lire le fichier de configuration : " + config_path.string() +
                     "), création des paramètres par défaut\n");
  // Unlike a file with bad JSON, the folder stays where it is, and the station still serves.
  EXPECT_TRUE(fs::is_directory(config_path));
  EXPECT_EQ(station.get("/api/serial-ports").status, 200);
}

TEST(Start, AGoodConfigurationIsLeftByteForByte) {
  ClientConfig config = default_client_config();
  config.callsign = "VEDETTE-7";
  config.password = "secret";
  const std::string text = client_config_file_text(config);
  struct Case {
    const char* name;
    std::string text;
  };
  // Both texts differ from what client_config_file_text() gives, so a start that loaded the file
  // and wrote it again would be noticed. substr(1) drops the opening brace so that the extra key
  // can go in front of the others.
  const std::vector<Case> cases{
      {"trailing blank lines", text + "\n\n"},
      // An ignored key need only hold valid JSON, whatever the size of its number.
      {"ignored key with a number beyond a double", "{\"note\":1e400," + text.substr(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path config_path;
    Station station([&](const fs::path& dir) {
      config_path = dir / "kestrav-client.json";
      write_file(config_path, c.text);
    });
    EXPECT_EQ(read_file(config_path), c.text);
    EXPECT_FALSE(fs::exists(config_path.string() + ".invalid"));
    // The own track carries the id from the file, which shows that the file was really used and
    // not just left alone.
    EXPECT_NE(station.get("/api/tracks").body.find("OWN-" + config.client_id), std::string::npos);
  }
}

TEST(Start, StartErrors) {
  test::TempDir dir;
  // One runtime takes the three starts in turn, so a refused start must leave it able to run the
  // next.
  StationRuntime runtime;

  // A database path that is a folder cannot be opened.
  fs::create_directories(dir / "kestrav-client.db");
  auto refused = runtime.start(dir / "kestrav-client.json");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Base locale inaccessible : \"" + (dir / "kestrav-client.db").string() + "\"");
  EXPECT_NE(refused.error().cause(), nullptr);

  // A database file that is not SQLite.
  test::TempDir other;
  // SQLite recognises its files by a header, which 4096 letters x do not have.
  write_file(other / "kestrav-client.db", std::string(4096, 'x'));
  auto not_sqlite = runtime.start(other / "kestrav-client.json");
  ASSERT_FALSE(not_sqlite.ok());
  // rfind from position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(not_sqlite.error().message().rfind("Base locale inaccessible : ", 0), 0u);

  // A data folder that cannot be created: its parent is a file.
  write_file(dir / "plain-file", "x");
  auto no_dir = runtime.start(dir / "plain-file" / "kestrav-client.json");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_NE(no_dir.error().message().find("Not a directory"), std::string::npos);
}

TEST(Start, ABusyAddressIsTheSystemsError) {
  Station first;
  test::TempDir dir;
  StationRuntime runtime;
  // any_port_if_taken keeps its default of false, so the taken port is an error; first must live
  // on to hold it.
  auto result = runtime.start(dir / "kestrav-client.json", first.port());
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message().find("in use"), std::string::npos) << result.error().message();
}

// The descriptors the process holds, by number.
std::set<int> open_descriptors() {
  std::set<int> out;
  // The iteration has a descriptor of its own, which is listed too and is closed by the time the
  // set is used.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    out.insert(std::stoi(entry.path().filename().string()));
  }
  return out;
}

TEST(Start, EverySocketAndFileOfTheBackEndIsCloseOnExec) {
  // The COP server the sync link logs in to, trusted through the environment.
  testing::FakeCop cop;
  testing::TrustOnly trust(cop.ca_file());
  cop.add_user("op", "pw", "tok-A1", testing::fake_profile_json("U1", "op"));
  // A TCP peer for the GPS source, made by the test itself before the count starts.
  const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  // Zeroed, so the port is 0 and bind() takes a free one; getsockname() then reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The station's connection can complete in this queue, so its start need not wait for the accept
  // further down.
  ASSERT_EQ(::listen(peer, 1), 0);
  ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Taken after the fake server and the peer socket are open, so that only later descriptors are
  // examined.
  const std::set<int> before = open_descriptors();

  ClientConfig config = default_client_config();
  config.gps_source = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  config.ais_source = "udp://127.0.0.1:0";
  config.record_nmea = true;
  config.server_url = cop.https_url();
  config.ws_url = cop.wss_url();
  config.username = "op";
  config.password = "pw";
  Station station([&](const fs::path& dir) {
    // A failed ASSERT leaves only this lambda; the Station would still go on to start.
    ASSERT_TRUE(save_config(config, dir / "kestrav-client.json").ok());
  });
  // This descriptor comes after the count and is examined with the others, so it needs the flag
  // too.
  const int link = ::accept4(peer, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(link, 0);
  const std::string line = "$GPRMC,120000.00,A,4820.000,N,00433.000,W,5.0,250.0,010325,,,A*42\r\n";
  ASSERT_EQ(::send(link, line.data(), line.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(line.size()));
  // A connection kept open on the station's port.
  testing::RawConnection kept(station.port());
  ASSERT_TRUE(kept.send(testing::request_text("GET", "/health", {"Host: 127.0.0.1"})));
  EXPECT_EQ(kept.read_response().status, 200);
  // The recording file is opened by the session once it runs, the sync link's WebSocket once the
  // login has passed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const std::string status = station.get("/api/sync/status").body;
    // Running out of time is no failure here: the checks after the loop tell what did not come up.
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (status.find("\"recording\":\"") != std::string::npos &&
        status.find("\"link\":\"online\"") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(cop.frames().open, 1);

  int checked = 0;
  for (int fd : open_descriptors()) {
    if (before.contains(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // closed since the listing
    // libcurl 7.88 makes a wake-up socket pair for each transfer handle without the flag, out of
    // the station's reach; its connections are checked.
    int domain = 0;
    socklen_t size = sizeof domain;
    // getsockopt() fails on a plain file, which therefore goes on to the check below.
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX) continue;
    std::error_code ignored;
    // The target only serves the failure message; the error_code form keeps a descriptor closed
    // meanwhile from throwing.
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " on " << target;
    ++checked;
  }
  // The listener, the kept connection, the TCP link, the UDP socket, the database, the recording,
  // the login's kept connection, the WebSocket.
  EXPECT_GE(checked, 8);
  ::close(link);
  ::close(peer);
}

TEST(Start, TheTileRouteAnswersItsPathsAmongTheRelayedOnes) {
  Station station;
  fs::create_directories(station.data_dir() / "tiles/osm/0/0");
  // The file on disk has no extension, while the request below adds .png.
  write_file(station.data_dir() / "tiles/osm/0/0/0", "\x89PNG");
  auto hit = station.get("/api/v1/tiles/osm/0/0/0.png");
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.header("Content-Type"), "image/png");
  EXPECT_EQ(hit.body, "\x89PNG");
  // The layer name is matched with its case: osm is served, OSM is unknown.
  auto unknown = station.get("/api/v1/tiles/OSM/0/0/0");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Tuile inconnue.");
}

TEST(Start, ATakenPortIsLeftForAnyFreeOneWhenAsked) {
  Station first;
  test::TempDir dir;
  StationRuntime runtime;
  auto moved = runtime.start(dir / "kestrav-client.json", first.port(), true);
  ASSERT_TRUE(moved.ok()) << moved.error().chain();
  EXPECT_NE(moved->port(), first.port());
  // The endpoint must name the port really bound, not a 0 that stands for any.
  EXPECT_NE(moved->port(), 0);
}

TEST(Start, AFreePortAskedForIsTheOneBound) {
  unsigned short free_port = 0;
  {
    Station probe;  // a port the system gave, free again once this station's runtime has stopped
    free_port = probe.port();
  }
  test::TempDir dir;
  StationRuntime runtime;
  auto bound = runtime.start(dir / "kestrav-client.json", free_port, true);
  ASSERT_TRUE(bound.ok()) << bound.error().chain();
  // Falling back to another port was allowed, so equality shows that the requested one is tried
  // first.
  EXPECT_EQ(bound->port(), free_port);
}

}  // namespace
}  // namespace kestrav
