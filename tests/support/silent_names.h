// A name server that never answers, for the test that calls it: the test runs again in a child
// process of its own mount namespace (`unshare -m`, root only), where /etc/resolv.conf names a
// loopback address whose UDP port 53 is held by a socket that reads nothing and answers nothing,
// with the resolver's longest waits (30 s a try, 5 tries). Every look-up of a name that is not in
// /etc/hosts then hangs; nothing leaves the machine. The namespace's /etc/hosts is the system's
// with one name more, kUncertifiedName, for 127.0.0.1.
//
//   TEST(X, Y) {
//     if (!test::in_silent_names_child()) return test::run_with_silent_names(60s);
//     ... the test itself, in the child ...
//   }
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrav::test {

inline constexpr const char* kSilentNamesVariable = "KESTRAV_SILENT_NAMES";

// A name that only the name server could answer for.
inline constexpr const char* kSilentName = "cop.kestrav.test";
// A name of 127.0.0.1 in the child's /etc/hosts that no test certificate carries.
inline constexpr const char* kUncertifiedName = "uncertified.kestrav.test";

inline bool in_silent_names_child() { return std::getenv(kSilentNamesVariable) != nullptr; }

// Runs the current test in the child and expects it to pass within limit (it is killed then).
inline void run_with_silent_names(std::chrono::seconds limit) {
  // The silent name server: a UDP socket on a random 127.53.x.y, never read.
  int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  std::string address;
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 20 && address.empty(); ++attempt) {
    std::string candidate =
        "127.53." + std::to_string(random() % 250 + 1) + "." + std::to_string(random() % 250 + 1);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, candidate.c_str(), &at.sin_addr);
    if (::bind(server, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) address = candidate;
  }
  ASSERT_FALSE(address.empty()) << "no loopback address for the silent name server";

  const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(random());
  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  std::filesystem::path conf = temp / ("kestrav-silent-resolv-" + suffix);
  std::ofstream(conf) << "nameserver " << address << "\noptions timeout:30 attempts:5\n";
  std::filesystem::path hosts = temp / ("kestrav-silent-hosts-" + suffix);
  {
    std::ostringstream system_hosts;
    system_hosts << std::ifstream("/etc/hosts").rdbuf();
    std::ofstream(hosts) << system_hosts.str() << "\n127.0.0.1 " << kUncertifiedName << "\n";
  }

  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {"unshare",
                                   "-m",
                                   "--propagation",
                                   "private",
                                   "--",
                                   "/bin/sh",
                                   "-c",
                                   "mount --bind \"$0\" /etc/resolv.conf && "
                                   "mount --bind \"$1\" /etc/hosts && shift && exec \"$@\"",
                                   conf.string(),
                                   hosts.string(),
                                   self,
                                   filter};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kSilentNamesVariable) + "=1");
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t child = -1;
  int spawned = ::posix_spawnp(&child, "unshare", nullptr, nullptr, argv.data(), envp.data());
  ASSERT_EQ(spawned, 0) << "unshare could not be started";

  int status = 0;
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(server);
  std::filesystem::remove(conf);
  std::filesystem::remove(hosts);
  EXPECT_TRUE(ended) << "the test did not end within " << limit.count()
                     << " s with a silent name server";
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed with a silent name server";
}

}  // namespace kestrav::test
