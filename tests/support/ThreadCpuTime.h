// The processor time the threads of this process with a given name have used: what a
// test of "an idle thread does not spin" measures, unaffected by the other threads of
// the process and by how busy the machine is.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace Vell::Testing {

// User and system time of every thread of this process whose name (as the system keeps
// it, at most 15 characters) is `name`, in the system's clock ticks turned into
// milliseconds; zero when there is none.
inline std::chrono::milliseconds ThreadCpuTime(const std::string& name) {
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  long long ticks = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr || ticksPerSecond <= 0) {
    if (tasks != nullptr) closedir(tasks);
    return std::chrono::milliseconds(0);
  }
  for (const dirent* entry = readdir(tasks); entry != nullptr; entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string folder = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(folder + "/comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(folder + "/stat"), stat);
    // After the name in parentheses: the state, then ten numbers, then user and system time.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    for (int i = 0; i < 11; ++i) fields >> field;
    long long user = 0;
    long long system = 0;
    fields >> user >> system;
    ticks += user + system;
  }
  closedir(tasks);
  return std::chrono::milliseconds(ticks * 1000 / ticksPerSecond);
}

}  // namespace Vell::Testing
