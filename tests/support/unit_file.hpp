// Reading the shipped systemd units and environment files the way systemd
// does, for tests that start a program as its unit would: a setting's value
// (continuation lines joined), a variable of an environment file, and the
// command line of ExecStart= with its variables put in.
//
// Only what the project's units use: no quoting on ExecStart= lines, no
// specifiers, no prefixes such as "-" or "@".
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace camstream::testing {

// The text split at blanks.
inline std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::stringstream stream(text);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// The value of the last line of `unit` that sets `key`; a line that ends in a
// backslash goes on in the next one (systemd.syntax(7)).
inline std::string unitSetting(const std::string& unit, const std::string& key) {
  std::stringstream lines(unit);
  std::string value;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) != 0) continue;
    value = line.substr(key.size() + 1);
    while (!value.empty() && value.back() == '\\' && std::getline(lines, line)) {
      value.back() = ' ';
      value += line;
    }
  }
  return value;
}

// The value of NAME in the text of an environment file (KEY=VALUE lines,
// # comments, the value optionally in double quotes); empty when unset.
inline std::string environmentValue(const std::string& file, const std::string& name) {
  std::stringstream lines(file);
  std::string value;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(name + "=", 0) == 0) value = line.substr(name.size() + 1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

// The words of an ExecStart= value with the variables of `environment` put in
// as systemd.service(5) does: "${NAME}" as one word, "$NAME" split at blanks
// into several; an unset variable is empty.
inline std::vector<std::string> commandLine(const std::string& execStart,
                                            const std::map<std::string, std::string>& environment) {
  auto valueOf = [&](const std::string& name) {
    auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
  };
  std::vector<std::string> words;
  for (const std::string& word : wordsOf(execStart)) {
    if (word.size() > 3 && word.rfind("${", 0) == 0 && word.back() == '}') {
      words.push_back(valueOf(word.substr(2, word.size() - 3)));
    } else if (word.size() > 1 && word[0] == '$') {
      for (const std::string& part : wordsOf(valueOf(word.substr(1)))) words.push_back(part);
    } else {
      words.push_back(word);
    }
  }
  return words;
}

}  // namespace camstream::testing
