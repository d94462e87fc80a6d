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

// "k=v k=v ..." fields of one list line (words without '=' skipped). A value in double quotes (the client
// quotes values holding a space or a quote) comes back without them and with
// \" read as "; other escapes (\n, \\, ...) are left as printed.
inline std::map<std::string, std::string> list_fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const auto eq = line.find('=', i);
    if (eq == std::string::npos) break;
    const auto space = line.find(' ', i);
    if (space < eq) {  // a word without '=' (a log line's time, level, event): skipped
      i = space;
      continue;
    }
    const std::string key = line.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') ++i;
        else if (line[i] == '\\' && i + 1 < line.size()) value += line[i++];
        value += line[i];
      }
      ++i;  // the closing quote
    } else {
      while (i < line.size() && line[i] != ' ') value += line[i++];
    }
    out[key] = std::move(value);
  }
  return out;
}

}  // namespace velquin::e2e
