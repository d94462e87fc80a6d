// Parsers of the `velquin` client's plain-text output, shared by the
// end-to-end tests and the service benchmarks.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace velquin::e2e {

// "key value" lines of a key/value block.
inline std::map<std::string, std::string> kv_lines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

// "k=v k=v ..." fields of one list line (values without spaces, as the download list has them).
inline std::map<std::string, std::string> list_fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

}  // namespace velquin::e2e
