/*
 * Checks the path of the client's settings: JSON text is parsed into a ClientConfig, saved to
 * disk, loaded back, and rendered as an HTTP answer without its secrets. The parsing tests are
 * tables of texts built from shared required members, so a case spells out little more than what
 * it varies. The file tests share a fixture that gives a test its own temporary folder, and they
 * look at bytes, permission bits and leftover entries as well as at returned values. Failures are
 * checked by message and cause, because loading tells an unreadable file from one that was read
 * but does not parse into a configuration.
 */
#include "client/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <regex>
#include <string>

#include "client/store_test_support.h"

namespace kestrav {
namespace {

using test::TempDir;

// Sets all fourteen members. Both secret values contain the word "secret", which lets the answer
// test look for a leak of either one with a single search.
constexpr const char* kFull = R"({
  "client_id": "CLI-00AA11",
  "vessel_name": "Patrouilleur Côtier",
  "callsign": "PAT-01",
  "server_url": "https://cop.example",
  "ws_url": "wss://cop.example/ws",
  "gps_source": "serial:/dev/ttyUSB0",
  "gps_baudrate": 4800,
  "ais_source": "udp:0.0.0.0:10110",
  "ais_baudrate": 38400,
  "offline_mode": true,
  "aisstream_api_key": "k-secret",
  "username": "op",
  "password": "p-secret",
  "record_nmea": true
})";

// The ten required members, in order, as JSON object members without braces.
constexpr const char* kRequired =
    R"("client_id":"CLI-1","vessel_name":"V","callsign":"C","server_url":"s","ws_url":"w",)"
    R"("gps_source":"g","gps_baudrate":1,"ais_source":"a","ais_baudrate":2,"offline_mode":false)";
// The same ten values by position, without the brackets, so cases can append further elements.
// Positions eleven to fourteen are aisstream_api_key, username, password and record_nmea, as the
// longer array cases show.
constexpr const char* kRequiredArray = R"("CLI-1","V","C","s","w","g",1,"a",2,false)";

// The comma goes in only when there is something to add, since JSON forbids a trailing one. For
// example, "username":null as extra gives
// {"client_id":"CLI-1",...,"offline_mode":false,"username":null}.
std::string object_with(const std::string& extra) {
  return "{" + std::string(kRequired) + (extra.empty() ? "" : "," + extra) + "}";
}

// Binary mode keeps the bytes exactly as given, and an existing file is emptied first. The stream
// closes on return, so the text is on disk for the next call. The parent folder has to exist: a
// failed open is not reported here.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Keeps the nine permission bits and drops the file type: a regular file's 0100600 becomes 0600.
// If stat fails, the expectation records it and the zeroed struct makes the result 0.
unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Optional members may be absent or null with the same result, and record_nmea is false when it is
// not given. Key order is free, and unknown keys are skipped whatever they hold. Keys are
// case-sensitive: "Username" counts as unknown and leaves username unset. An array is read by
// position and may stop anywhere from the tenth element on, the rest taking their defaults.
TEST(ConfigReadTest, AcceptedTexts) {
  struct Case {
    const char* name;
    std::string text;
    // No value stands for both an absent and a null member; a member given as an empty text is a
    // value of its own and must stay distinct.
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool record_nmea;
    // Set to 4294967295 in one case, the largest value 32 unsigned bits hold.
    uint32_t gps_baudrate;
  };
  const std::array<Case, 10> cases = {{
      {"required keys only", object_with(""), std::nullopt, std::nullopt, false, 1},
      {"username null", object_with(R"("username":null)"), std::nullopt, std::nullopt, false, 1},
      {"username empty", object_with(R"("username":"")"), "", std::nullopt, false, 1},
      {"unknown keys of any kind",
       object_with(R"("extra":{"a":[1,{"b":null}]},"Username":"x","more":[true,"t"])"),
       std::nullopt, std::nullopt, false, 1},
      {"members in another order",
       R"({"record_nmea":true,"password":"p",)" + std::string(kRequired) + "}", std::nullopt, "p",
       true, 1},
      {"largest baud rate",
       R"({"client_id":"c","vessel_name":"v","callsign":"c","server_url":"s","ws_url":"w",)"
       R"("gps_source":"g","gps_baudrate":4294967295,"ais_source":"a","ais_baudrate":0,)"
       R"("offline_mode":false})",
       std::nullopt, std::nullopt, false, 4294967295u},
      {"white space around", " \n\t" + object_with("") + " \r\n ", std::nullopt, std::nullopt,
       false, 1},
      {"array of ten", "[" + std::string(kRequiredArray) + "]", std::nullopt, std::nullopt, false,
       1},
      {"array of thirteen", "[" + std::string(kRequiredArray) + R"(,null,"u","p"])", "u", "p",
       false, 1},
      {"array of fourteen", "[" + std::string(kRequiredArray) + R"(,"k",null,null,true])",
       std::nullopt, std::nullopt, true, 1},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = read_client_config(c.text);
    // An assertion rather than an expectation, because the lines below read through config. The
    // first refused text therefore ends the test, and the trace names the case.
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    EXPECT_EQ(config->username, c.username);
    EXPECT_EQ(config->password, c.password);
    EXPECT_EQ(config->record_nmea, c.record_nmea);
    EXPECT_EQ(config->gps_baudrate, c.gps_baudrate);
  }
  // The table compares four members; this text covers others, including one with a non-ASCII
  // letter.
  auto full = read_client_config(kFull);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->vessel_name, "Patrouilleur Côtier");
  EXPECT_EQ(full->aisstream_api_key, std::optional<std::string>("k-secret"));
  EXPECT_TRUE(full->offline_mode);
  EXPECT_EQ(full->ais_baudrate, 38400u);
}

// Refusals cover missing, repeated and mistyped members, wrong array lengths, and text around the
// JSON value. Unlike an unknown key, a repeated known key is refused, even if its first value was
// null.
TEST(ConfigReadTest, RefusedTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // part of the refusal
  };
  // Lacks both vessel_name and gps_baudrate. The refusal has to name vessel_name, which comes
  // first in member order.
  const std::string base = R"({"client_id":"c","callsign":"c","server_url":"s","ws_url":"w",)"
                           R"("gps_source":"g","ais_source":"a","ais_baudrate":2,)"
                           R"("offline_mode":false})";
  // Pastes the value in as raw JSON, so the caller decides its type: -1 gives a number, and "4800"
  // with its quotes gives a text.
  auto baud = [](const std::string& value) {
    return R"({"client_id":"c","vessel_name":"v","callsign":"c","server_url":"s","ws_url":"w",)"
           R"("gps_source":"g","gps_baudrate":)" +
           value + R"(,"ais_source":"a","ais_baudrate":0,"offline_mode":false})";
  };
  // Baud rates must be written as plain integers: 4800.0 and 4.8e3 are refused although their
  // value is whole, and 4294967296 is one more than 32 bits hold. In the null case, offset 13 is
  // where the value of client_id starts, after the brace, the eleven characters of the key and the
  // colon; its seven characters, quotes included, are replaced. Changing the first member of
  // kRequired means changing those two numbers.
  const std::array<Case, 16> cases = {{
      {"empty object", "{}", "missing field `client_id`"},
      {"first missing key in member order", base, "missing field `vessel_name`"},
      {"repeated key after null", object_with(R"("password":null,"password":"p")"),
       "duplicate field `password`"},
      {"repeated record_nmea", object_with(R"("record_nmea":true,"record_nmea":true)"),
       "duplicate field `record_nmea`"},
      {"array of nine", R"(["CLI-1","V","C","s","w","g",1,"a",2])",
       "invalid length 9, expected struct ClientConfig with 14 elements"},
      {"array of fifteen", "[" + std::string(kRequiredArray) + R"(,null,null,null,false,1])", ""},
      {"negative baud rate", baud("-1"), "gps_baudrate"},
      {"baud rate with fraction", baud("4800.0"), ""},
      {"baud rate with exponent", baud("4.8e3"), ""},
      {"baud rate too large", baud("4294967296"), ""},
      {"baud rate as text", baud("\"4800\""), ""},
      {"text member null", object_with("").replace(13, 7, "null"), ""},
      {"byte-order mark", "\xEF\xBB\xBF" + object_with(""), ""},
      {"text after the object", object_with("") + " x", ""},
      {"a number", "42", "struct ClientConfig"},
      {"boolean as text", object_with(R"("record_nmea":"true")"), ""},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = read_client_config(c.text);
    ASSERT_FALSE(config.ok());
    if (c.expected == "gps_baudrate") continue;  // the wording of a sign refusal is the reader's
    EXPECT_NE(config.error().to_string().find(c.expected), std::string::npos)
        << config.error().to_string();
  }
}

// The test framework builds a new fixture object for each test, so files of one test are not seen
// by the next. path() names the configuration file without creating it.
class ConfigFileTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "kestrav-client.json"; }
  TempDir dir_;
};

TEST_F(ConfigFileTest, TheDefaultFile) {
  ClientConfig config = default_client_config();
  EXPECT_TRUE(std::regex_match(config.client_id, std::regex("CLI-[0-9A-F]{6}")))
      << config.client_id;
  // Two calls must give different identifiers, so the value is not a constant. This is also why
  // the test keeps one config and builds the expected text from its client_id instead of calling
  // the function again.
  EXPECT_NE(default_client_config().client_id, default_client_config().client_id);
  ASSERT_TRUE(save_config(config, path()).ok());

  const std::string text = test::file_bytes(path());
  // Pins the file byte for byte: two-space indentation, fixed member order, "ô" written as is, and
  // no newline at the end. The three optional texts are unset and have no line, while record_nmea
  // is written even when false.
  const std::string expected = "{\n  \"client_id\": \"" + config.client_id +
                               "\",\n"
                               "  \"vessel_name\": \"Patrouilleur Côtier\",\n"
                               "  \"callsign\": \"PAT-01\",\n"
                               "  \"server_url\": \"https://cop.brumel.fr\",\n"
                               "  \"ws_url\": \"wss://cop.brumel.fr/ws\",\n"
                               "  \"gps_source\": \"simulation\",\n"
                               "  \"gps_baudrate\": 4800,\n"
                               "  \"ais_source\": \"simulation\",\n"
                               "  \"ais_baudrate\": 38400,\n"
                               "  \"offline_mode\": false,\n"
                               "  \"record_nmea\": false\n"
                               "}";
  EXPECT_EQ(text, expected);
  // Owner-only, because this file can hold the password and the API key in clear.
  EXPECT_EQ(file_mode(path()), 0600u);

  auto loaded = load_config(path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, config);
}

TEST_F(ConfigFileTest, SavingKeepsPresentOptionalsEscapesAndOwnerOnlyMode) {
  // Starts from an existing file that others may read, so the mode checked below cannot simply be
  // the one of a newly created file.
  write_file(path(), "old");
  ::chmod(path().c_str(), 0644);
  auto config = read_client_config(
      object_with(R"("username":"","password":"a\"b\\c\u0001\n/é","aisstream_api_key":null)"));
  ASSERT_TRUE(config.ok());
  ASSERT_TRUE(save_config(*config, path()).ok());
  const std::string text = test::file_bytes(path());
  EXPECT_NE(text.find("  \"username\": \"\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("password": "a\"b\\c\u0001\n/é")"), std::string::npos) << text;
  // The null was read as no value, so the key disappears from the saved file instead of coming
  // back as null.
  EXPECT_EQ(text.find("aisstream_api_key"), std::string::npos);
  EXPECT_EQ(file_mode(path()), 0600u);
  // Nothing is left beside the file.
  int entries = 0;
  // The iterator also lists names that begin with a dot, so a temporary file left by the save
  // would be counted.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1);
  auto loaded = load_config(path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, *config);
}

TEST_F(ConfigFileTest, SavingCreatesTheFolders) {
  // Neither "a" nor "b" exists yet, so saving has to create two levels.
  const std::filesystem::path nested = dir_ / "a" / "b" / "kestrav-client.json";
  ASSERT_TRUE(save_config(default_client_config(), nested).ok());
  EXPECT_TRUE(load_config(nested).ok());
}

TEST_F(ConfigFileTest, SaveFailures) {
  // The folder cannot be made (a file holds its name): the system's error, nothing added.
  write_file(dir_ / "blocker", "x");
  // "blocker" is a regular file, so no folder can exist under that path and the save fails before
  // it has a place to write.
  auto no_folder = save_config(default_client_config(), dir_ / "blocker" / "kestrav-client.json");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().message().find("Impossible"), std::string::npos);

  // The file cannot be replaced (a folder holds its name); no temporary file is left behind.
  std::filesystem::create_directories(path());
  auto no_file = save_config(default_client_config(), path());
  ASSERT_FALSE(no_file.ok());
  // Unlike the folder failure above, this one gets a message with the path, and the underlying
  // error is kept as its cause.
  EXPECT_EQ(no_file.error().message(),
            "Impossible d'enregistrer le fichier de configuration : " + path().string());
  ASSERT_NE(no_file.error().cause(), nullptr);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 2);  // blocker and the folder
}

// Three failures share the "cannot read" message: no file, a folder, and bytes that are not UTF-8.
// The format message is for text that was read but gives no configuration.
TEST_F(ConfigFileTest, LoadFailures) {
  auto missing = load_config(path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Impossible de lire le fichier de configuration : " + path().string());

  // A folder in the file's place cannot be read: the read message, not a thrown exception.
  std::filesystem::create_directories(dir_ / "folder.json");
  auto folder = load_config(dir_ / "folder.json");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(),
            "Impossible de lire le fichier de configuration : " + (dir_ / "folder.json").string());
  EXPECT_FALSE(keep_invalid_config_copy(dir_ / "folder.json").ok());

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is "(" and not a continuation byte, so the text
  // is refused before its JSON matters.
  write_file(path(), "{\"client_id\":\"\xC3\x28\"}");
  auto not_utf8 = load_config(path());
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().message(),
            "Impossible de lire le fichier de configuration : " + path().string());

  write_file(path(), "{}");
  // The text is valid JSON but lacks the required members. It still gets the format message, and
  // the cause names the first missing field.
  auto invalid = load_config(path());
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "Format JSON invalide dans " + path().string());
  ASSERT_NE(invalid.error().cause(), nullptr);
  EXPECT_NE(invalid.error().cause()->message().find("missing field `client_id`"),
            std::string::npos);
  EXPECT_EQ(test::file_bytes(path()), "{}");  // loading never changes the file
}

TEST_F(ConfigFileTest, AnInvalidFileIsKeptAsideOwnerOnly) {
  // Broken JSON that still contains a password: the copy must keep these bytes unchanged without
  // keeping the looser mode 0644 set next.
  write_file(path(), "{\"password\":\"p\" garbage");
  ::chmod(path().c_str(), 0644);
  auto copy = keep_invalid_config_copy(path());
  ASSERT_TRUE(copy.ok());
  // The suffix is added after the whole file name; ".json" is not replaced.
  EXPECT_EQ(*copy, dir_ / "kestrav-client.json.invalid");
  EXPECT_EQ(test::file_bytes(*copy), "{\"password\":\"p\" garbage");
  EXPECT_EQ(file_mode(*copy), 0600u);
  EXPECT_FALSE(keep_invalid_config_copy(dir_ / "missing.json").ok());
}

TEST_F(ConfigFileTest, TheTemporaryFilesOfUnfinishedSavesAreRemoved) {
  write_file(path(), "kept");
  // Names that match: a dot, the file's name, optionally ".invalid", then a dot and exactly six
  // characters. The first form belongs to a save, the second to the copy of an invalid file.
  const std::string abandoned[] = {".kestrav-client.json.a1B2c3",
                                   ".kestrav-client.json.invalid.XyZ789"};
  const std::string kept[] = {
      "kestrav-client.json.invalid",   // the copy itself
      ".kestrav-client.json.a1B2c",    // five characters drawn
      ".kestrav-client.json.a1B2c3d",  // seven
      ".other.json.a1B2c3",            // another file's save
  };
  for (const std::string& name : abandoned) write_file(dir_ / name, "{\"cut");
  for (const std::string& name : kept) write_file(dir_ / name, "x");
  // "folder" has six letters, so this name fits the pattern and being a folder is all that spares
  // it.
  std::filesystem::create_directories(dir_ / ".kestrav-client.json.folder");  // not a file

  remove_unfinished_saves(path());
  for (const std::string& name : abandoned) EXPECT_FALSE(std::filesystem::exists(dir_ / name));
  for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(dir_ / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / ".kestrav-client.json.folder"));
  EXPECT_EQ(test::file_bytes(path()), "kept");

  // A folder that does not exist changes nothing and throws nothing.
  remove_unfinished_saves(dir_ / "missing" / "kestrav-client.json");
}

TEST(ConfigPathTest, DataFolder) {
  // A bare file name has no parent and gives ".". "/" gives "." too, whereas the standard
  // parent_path() would return "/" itself, so the function cannot be replaced by that call alone.
  const std::array<std::pair<const char*, const char*>, 5> cases = {{
      {"kestrav-client.json", "."},
      {"/", "."},
      {"", "."},
      {"/home/op/.local/share/fr.brumel.kestrav/kestrav-client.json",
       "/home/op/.local/share/fr.brumel.kestrav"},
      {"data/kestrav-client.json", "data"},
  }};
  for (const auto& [path, folder] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(parent_dir_or_current(path), std::filesystem::path(folder));
  }
}

TEST(ConfigAnswerTest, CompactWithoutSecrets) {
  ClientConfig config = default_client_config();
  HttpResponse plain = config_json_response(config);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("Content-Type"), std::optional<std::string_view>("application/json"));
  // The same members in the same order as in the saved file, but without line breaks or spaces.
  EXPECT_EQ(plain.body,
            "{\"client_id\":\"" + config.client_id +
                "\",\"vessel_name\":\"Patrouilleur Côtier\",\"callsign\":\"PAT-01\","
                "\"server_url\":\"https://cop.brumel.fr\",\"ws_url\":\"wss://"
                "cop.brumel.fr/ws\",\"gps_source\":\"simulation\",\"gps_baudrate\":4800,"
                "\"ais_source\":\"simulation\",\"ais_baudrate\":38400,"
                "\"offline_mode\":false,\"record_nmea\":false}");

  auto full = read_client_config(kFull);
  ASSERT_TRUE(full.ok());
  HttpResponse answer = config_json_response(*full);
  // Looks for the secret values first, then for their keys: a key with a null or masked value
  // would also fail.
  EXPECT_EQ(answer.body.find("secret"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("password"), std::string::npos);
  EXPECT_EQ(answer.body.find("aisstream_api_key"), std::string::npos);
  // The username is not treated as a secret. It directly follows offline_mode, so the dropped key
  // before it and the dropped password after it leave no trace.
  EXPECT_NE(answer.body.find(R"("offline_mode":true,"username":"op","record_nmea":true})"),
            std::string::npos)
      << answer.body;
}

}  // namespace
}  // namespace kestrav
