// The service's log as its messages: each line without the date and time in front of it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace camstream::e2e {

inline std::vector<std::string> logMessages(const std::string& log) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < log.size();) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.size() > 20 && line[4] == '/' && line[19] == ' ') line.erase(0, 20);
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace camstream::e2e
