// Crash tests of the store and the configuration file. A whole station runs in a child process
// while operators' changes pour in over HTTP (tracks created and edited, chat messages,
// configuration saves), and is killed with SIGKILL at a random moment, now and then during its
// start. After each kill, on the same data folder: the database opens and is whole, every change
// the station acknowledged is there exactly once (its track row, its outbox row), no change is
// queued twice, no track row is without its queued change, and the configuration file reads
// whole, as last acknowledged or as the save that was under way. The station is then started
// again, leaving no temporary file of a cut save, and the next round goes on from there. A round
// that serves kills only once the station has acknowledged a change of each kind in it: a station
// that takes the requests and answers none fails, instead of passing over an empty ledger.
//
// KESTRAV_CRASH_KILLS sets the number of kills (12 by default, a few seconds).
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "client/config.h"
#include "client/store.h"
#include "client/store_test_support.h"
#include "records/client_message.h"
#include "records/track.h"
#include "support/raw_http.h"

extern char** environ;

namespace kestrav {
namespace {

using namespace std::chrono_literals;

// ---- The child station

class ChildStation {
 public:
  explicit ChildStation(const std::filesystem::path& config_path) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string program = KESTRAV_CRASH_STATION;
    const std::string config = config_path.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(config.c_str()), nullptr};
    const int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (failed != 0) throw std::runtime_error("posix_spawn");
  }
  ~ChildStation() {
    kill();
    ::close(out_);
  }
  ChildStation(const ChildStation&) = delete;
  ChildStation& operator=(const ChildStation&) = delete;

  // The port from the child's "port N" line, or nothing when it wrote none in time.
  std::optional<unsigned short> port(std::chrono::milliseconds deadline) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[64];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      text.append(buffer, static_cast<size_t>(n));
    }
    if (!text.starts_with("port ")) return std::nullopt;
    return static_cast<unsigned short>(std::stoul(text.substr(5)));
  }

  // SIGKILL, then waits for the end; true when the child was still running until the signal.
  bool kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// One request on a connection of its own; the status, or nothing when the connection failed or
// ended before a whole status line (the station was killed).
std::optional<int> exchange(unsigned short port, std::string_view method, std::string_view path,
                            std::string_view body) {
  std::optional<int> status;
  try {
    test::HttpConnection connection(port, 10);
    (void)connection.send(test::request_text(
        method, path,
        {"Host: 127.0.0.1", "Connection: close", "Content-Type: application/json",
         "Content-Length: " + std::to_string(body.size())},
        body));
    std::string answer;
    // A status counts only with the whole answer: the station closes after it (Connection: close).
    if (connection.read_until_closed(answer) && answer.starts_with("HTTP/1.1 ") &&
        answer.size() >= 12 && answer.find("\r\n\r\n") != std::string::npos) {
      status = std::atoi(answer.substr(9, 3).c_str());
    }
  } catch (const std::runtime_error&) {
    // No connection: the station is down.
  }
  return status;
}

// ---- What the operators sent and what the station acknowledged

enum class Kind { track, chat, config };

// Every change gets a number of its own, carried in its text, so that it can be found again.
struct Ledger {
  std::mutex mutex;
  std::condition_variable acknowledgement;               // told after each change acknowledged
  std::map<int64_t, std::pair<Kind, std::string>> sent;  // number -> kind and track id
  std::set<int64_t> acknowledged;
  std::map<Kind, int64_t> acknowledged_of_kind;

  // Waits until the station has acknowledged a change of each kind since the counts were taken,
  // for at most the deadline; whether it did.
  bool wait_for_each_kind(const std::map<Kind, int64_t>& before, std::chrono::seconds deadline) {
    std::unique_lock lock(mutex);
    return acknowledgement.wait_for(lock, deadline, [&] {
      for (const Kind kind : {Kind::track, Kind::chat, Kind::config}) {
        const auto was = before.find(kind);
        if (acknowledged_of_kind[kind] <= (was == before.end() ? 0 : was->second)) return false;
      }
      return true;
    });
  }
};

// Track ids per operator: each operator edits its own tracks, one change after the other, so that
// the last acknowledged change of a track is also the last one written.
constexpr int kTrackIds = 6;

std::string track_body(const std::string& id, int64_t number) {
  return R"({"id":")" + id +
         R"(","track_type":"manual","classification":"suspect","label":"Contact )" +
         std::to_string(number) +
         R"(","position":{"latitude":48.38,"longitude":-4.49,"timestamp":"2025-03-01T12:00:00Z"},)"
         R"("remarks":"change )" +
         std::to_string(number) + R"(","source_id":"","updated_at":"2025-03-01T12:00:00Z"})";
}

std::string chat_body(int64_t number) {
  return R"({"id":"CRASH-MSG-)" + std::to_string(number) +
         R"(","sender_id":"a","sender_callsign":"b","channel":"general","text":"message )" +
         std::to_string(number) + R"(","priority":"normal","created_at":"2025-03-01T12:00:00Z"})";
}

ClientConfig config_numbered(const ClientConfig& base, int64_t number) {
  ClientConfig config = base;
  config.vessel_name = "Vigie " + std::to_string(number);
  return config;
}

// The number in "change N", "CRASH-MSG-N" or "Vigie N"; nothing for any other text.
std::optional<int64_t> number_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  try {
    return std::stoll(std::string(text.substr(prefix.size())));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One operator sending changes of one kind, one after the other, until told to stop.
void operate(Kind kind, int operator_number, unsigned short port, const ClientConfig& base,
             std::atomic<int64_t>& next, Ledger& ledger, const std::atomic<bool>& stop) {
  while (!stop) {
    const int64_t number = next++;
    std::string path, body, track_id;
    int expected = 201;
    switch (kind) {
      case Kind::track:
        track_id =
            "CR-" + std::to_string(operator_number) + "-" + std::to_string(number % kTrackIds);
        path = "/api/tracks", body = track_body(track_id, number);
        break;
      case Kind::chat:
        path = "/api/messages", body = chat_body(number);
        break;
      case Kind::config:
        path = "/api/config", body = client_config_file_text(config_numbered(base, number));
        expected = 200;
        break;
    }
    {
      std::lock_guard lock(ledger.mutex);
      ledger.sent[number] = {kind, track_id};
    }
    const std::optional<int> status = exchange(port, "POST", path, body);
    if (!status) return;  // the station is gone
    ASSERT_EQ(*status, expected) << body;
    {
      std::lock_guard lock(ledger.mutex);
      ledger.acknowledged.insert(number);
      ++ledger.acknowledged_of_kind[kind];
    }
    ledger.acknowledgement.notify_all();
  }
}

// ---- What is on disk after a kill

struct StoredData {
  std::string integrity;
  std::vector<std::string> track_rows;   // json column
  std::vector<std::string> outbox_rows;  // payload column
};

StoredData read_store(const std::filesystem::path& db_path) {
  Result<DbPool> pool = test::run_async([&] { return open_store(db_path); });
  if (!pool.ok()) throw std::runtime_error("the database does not open: " + pool.error().chain());
  auto read = [](SQLite::Database& db) -> Result<StoredData> {
    StoredData data;
    data.integrity = db.execAndGet("PRAGMA integrity_check").getString();
    SQLite::Statement tracks(db, "SELECT json FROM tracks");
    while (tracks.executeStep()) data.track_rows.push_back(tracks.getColumn(0).getString());
    SQLite::Statement outbox(db, "SELECT payload FROM outbox ORDER BY seq");
    while (outbox.executeStep()) data.outbox_rows.push_back(outbox.getColumn(0).getString());
    return data;
  };
  Result<StoredData> data = test::run_async([&]() { return pool->run(std::move(read)); });
  if (!data.ok()) throw std::runtime_error("the database does not read: " + data.error().chain());
  return std::move(data).value();
}

// Checks the folder against everything sent and acknowledged so far.
void check_after_kill(const std::filesystem::path& dir, Ledger& ledger) {
  std::lock_guard lock(ledger.mutex);
  const StoredData stored = read_store(dir / "kestrav-client.db");
  ASSERT_EQ(stored.integrity, "ok");

  // Outbox: every row one whole message; each change queued at most once, each acknowledged one
  // exactly once.
  std::map<int64_t, int> queued;
  for (const std::string& row : stored.outbox_rows) {
    Result<ClientMessage, json::JsonError> message = read_client_message(row);
    ASSERT_TRUE(message.ok()) << "a cut outbox row: " << row;
    std::optional<int64_t> number;
    if (const auto* track = std::get_if<Track>(&message->content)) {
      number = number_after(track->remarks.value_or(""), "change ");
    } else if (const auto* chat = std::get_if<ChatMessage>(&message->content)) {
      number = number_after(chat->id, "CRASH-MSG-");
    }
    ASSERT_TRUE(number && ledger.sent.contains(*number)) << "an outbox row nobody sent: " << row;
    ++queued[*number];
  }
  for (const auto& [number, count] : queued) EXPECT_EQ(count, 1) << "change " << number;

  // Tracks: each row one whole track holding a change that was sent, no older than the last
  // acknowledged change of its id.
  std::map<std::string, int64_t> held;
  for (const std::string& row : stored.track_rows) {
    Result<Track, json::JsonError> track = read_track_text(row);
    ASSERT_TRUE(track.ok()) << "a cut track row: " << row;
    std::optional<int64_t> number = number_after(track->remarks.value_or(""), "change ");
    ASSERT_TRUE(number && ledger.sent.contains(*number)) << "a track row nobody sent: " << row;
    held[track->id] = *number;
    // Nothing drains the outbox of a station off line: a row's change is queued with it.
    EXPECT_EQ(queued[*number], 1) << "a track row whose change is not queued: " << row;
  }

  // The configuration: whole, and the last acknowledged save or one sent after it.
  Result<ClientConfig> config = load_config(dir / "kestrav-client.json");
  ASSERT_TRUE(config.ok()) << "the configuration file is not whole: " << config.error().chain();
  std::optional<int64_t> saved = number_after(config->vessel_name, "Vigie ");

  std::map<std::string, int64_t> last_acknowledged_track;
  int64_t last_acknowledged_config = -1;
  for (int64_t number : ledger.acknowledged) {
    const auto& [kind, track_id] = ledger.sent.at(number);
    if (kind != Kind::config) {
      EXPECT_EQ(queued[number], 1) << "acknowledged change " << number;
    }
    if (kind == Kind::track) last_acknowledged_track[track_id] = number;
    if (kind == Kind::config) last_acknowledged_config = number;
  }
  for (const auto& [id, number] : last_acknowledged_track) {
    ASSERT_TRUE(held.contains(id)) << "acknowledged track lost: " << id;
    EXPECT_GE(held[id], number) << "track " << id << " went back to an older change";
  }
  if (last_acknowledged_config >= 0) {
    ASSERT_TRUE(saved && ledger.sent.contains(*saved)) << config->vessel_name;
    EXPECT_GE(*saved, last_acknowledged_config);
  }
}

int kills_wanted() {
  const char* text = std::getenv("KESTRAV_CRASH_KILLS");
  return text ? std::max(1, std::atoi(text)) : 12;
}

TEST(CrashTest, EveryAcknowledgedChangeSurvivesAKillAndTheConfigurationStaysWhole) {
  test::TempDir dir;
  const std::filesystem::path config_path = dir / "kestrav-client.json";
  ClientConfig base = default_client_config();
  base.offline_mode = true;
  ASSERT_TRUE(save_config(config_numbered(base, 0), config_path).ok());

  std::mt19937 random(std::random_device{}());
  Ledger ledger;
  ledger.sent[0] = {Kind::config, ""};
  ledger.acknowledged.insert(0);
  std::atomic<int64_t> next{1};
  const int kills = kills_wanted();
  int kills_while_starting = 0;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    ChildStation child(config_path);
    // One kill in eight lands during the start, before the station serves; never the first, so
    // that a round serves whatever the draw.
    if (round > 0 && random() % 8 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
      child.kill();
      ++kills_while_starting;
    } else {
      std::optional<unsigned short> port = child.port(30s);
      ASSERT_TRUE(port) << "the station did not start after the previous kill";
      // Started, and nothing saves yet: no temporary file of a save cut short is left.
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".kestrav-client.json.")) << "left behind: " << name;
      }
      std::map<Kind, int64_t> before;
      {
        std::lock_guard lock(ledger.mutex);
        before = ledger.acknowledged_of_kind;
      }
      std::atomic<bool> stop{false};
      std::vector<std::thread> operators;
      const Kind kinds[] = {Kind::track, Kind::track, Kind::chat, Kind::config};
      for (int i = 0; i < 4; ++i) {
        operators.emplace_back(operate, kinds[i], i, *port, std::cref(base), std::ref(next),
                               std::ref(ledger), std::cref(stop));
      }
      const bool answered = ledger.wait_for_each_kind(before, 30s);
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
      EXPECT_TRUE(child.kill()) << "the station ended before it was killed";
      stop = true;
      for (std::thread& t : operators) t.join();
      ASSERT_TRUE(answered) << "the station acknowledged no change of some kind within 30 s";
    }
    check_after_kill(dir.path(), ledger);
    if (HasFatalFailure()) return;
  }
  std::lock_guard lock(ledger.mutex);
  std::printf("%d kills (%d during the start), %zu changes sent, %zu acknowledged\n", kills,
              kills_while_starting, ledger.sent.size(), ledger.acknowledged.size());
}

}  // namespace
}  // namespace kestrav
