// The page engine's web processes that a process started, found in /proc: the window's tests kill
// them to see how the window takes the death of its page.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kestrav::test {

// The processes named by WebKit as web processes that descend from ancestor (their parent is
// ancestor or a sandbox helper it started).
inline std::vector<pid_t> web_processes_of(pid_t ancestor) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  DIR* proc = ::opendir("/proc");
  for (dirent* entry; proc != nullptr && (entry = ::readdir(proc)) != nullptr;) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat(std::filesystem::path("/proc") / entry->d_name / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    name[pid] = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  if (proc != nullptr) ::closedir(proc);
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name) {
    if (!comm.starts_with("WebKitWebProces")) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent[up]) {
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

}  // namespace kestrav::test
