#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "client/config.h"
#include "integration/station_fixture.h"

namespace kestrav {
namespace {

namespace fs = std::filesystem;
using testing::Station;
using testing::StationRuntime;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Start, WithoutConfigurationWritesTheDefaultsSilently) {
  ::testing::internal::CaptureStderr();
  Station station;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto config = load_config(station.config_path());
  ASSERT_TRUE(config.ok()) << config.error().chain();
  EXPECT_TRUE(std::regex_match(config->client_id, std::regex("CLI-[0-9A-F]{6}")));
  EXPECT_TRUE(fs::exists(station.data_dir() / "kestrav-client.db"));
  EXPECT_EQ(station.get("/api/serial-ports").status, 200);
}

TEST(Start, AnInvalidConfigurationIsKeptAsideAndReplaced) {
  std::string bad = "{ not json";
  ::testing::internal::CaptureStderr();
  fs::path config_path;
  Station station([&](const fs::path& dir) {
    config_path = dir / "kestrav-client.json";
    write_file(config_path, bad);
  });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Avertissement : échec du chargement de " + config_path.string() +
                     " (Format JSON invalide dans " + config_path.string() +
                     "), création des paramètres par défaut\n");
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
  EXPECT_TRUE(fs::is_directory(config_path));
  EXPECT_EQ(station.get("/api/serial-ports").status, 200);
}

TEST(Start, AGoodConfigurationIsLeftByteForByte) {
  ClientConfig config = default_client_config();
  config.callsign = "VEDETTE-7";
  config.password = "secret";
  std::string text = client_config_file_text(config) + "\n\n";
  fs::path config_path;
  Station station([&](const fs::path& dir) {
    config_path = dir / "kestrav-client.json";
    write_file(config_path, text);
  });
  EXPECT_EQ(read_file(config_path), text);
}

TEST(Start, StartErrors) {
  test::TempDir dir;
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
  write_file(other / "kestrav-client.db", std::string(4096, 'x'));
  auto not_sqlite = runtime.start(other / "kestrav-client.json");
  ASSERT_FALSE(not_sqlite.ok());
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
  auto result = runtime.start(dir / "kestrav-client.json", first.port());
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message().find("in use"), std::string::npos) << result.error().message();
}

}  // namespace
}  // namespace kestrav
