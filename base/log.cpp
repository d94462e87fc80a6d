/*
 * Holds one process-wide filter and output sink behind a single mutex. log_set_filter parses a
 * directive list into (target, level) pairs and swaps the whole list in; log_enabled picks the
 * directive with the longest target that covers the event's target and compares levels; log_event
 * formats a UTC-timestamped line and hands it to the sink or to standard output. VQ_LOG calls
 * log_enabled before log_event, so log_event itself never filters.
 */
#include "base/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/utils.hpp"

namespace velquin {

namespace {

constexpr std::string_view kDefaultFilter =
    "info,p2p::mdns=warn,p2p::ping=warn,p2p::kad=warn,p2p::swarm=warn,p2p::multistream=warn";

struct Directive {
  std::string target;  // empty: the default
  LogLevel level;
};

struct State {
  std::mutex mu;
  std::vector<Directive> directives{{"", LogLevel::Info}};
  std::function<void(std::string_view)> sink;
};

State& state() {
  static State s;
  return s;
}

bool parse_level(std::string_view text, LogLevel& out) {
  std::string lower;
  // ASCII-only lower-casing, so "DEBUG" and "Warn" parse as well; any other byte is kept and makes
  // the match fail.
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "trace") out = LogLevel::Trace;
  else if (lower == "debug") out = LogLevel::Debug;
  else if (lower == "info") out = LogLevel::Info;
  else if (lower == "warn") out = LogLevel::Warn;
  else if (lower == "error") out = LogLevel::Error;
  else if (lower == "off") out = LogLevel::Off;
  else return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when `target` is `prefix` or lies below it ("p2p::kad" covers "p2p::kad::query").
bool covers(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // The rest must start with "::", so "p2p::kad" covers "p2p::kad::query" but not "p2p::kademlia";
  // an empty prefix covers every target.
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

const char* level_text(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    // Every label is five characters wide, so the shorter ones carry a leading space and the
    // target column lines up.
    case LogLevel::Info: return " INFO";
    case LogLevel::Warn: return " WARN";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Off: break;
  }
  return "  OFF";
}

}  // namespace

void log_set_filter(std::string_view directives) {
  // The default starts at Error and only a bare level replaces it, so "p2p::kad=warn" alone leaves
  // every other target at Error.
  std::vector<Directive> parsed{{"", LogLevel::Error}};
  bool have_default = false;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    LogLevel level;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(item, level)) {
        parsed[0].level = level;
        have_default = true;
      } else {
        parsed.push_back({std::string(item), LogLevel::Trace});  // a bare target enables everything
      }
    } else if (parse_level(trim(item.substr(eq + 1)), level)) {
      parsed.push_back({std::string(trim(item.substr(0, eq))), level});
    }
  }
  (void)have_default;
  // Parsing runs without the lock and only the swap is guarded, so a concurrent log_enabled sees
  // either the old list or the new one.
  std::lock_guard lock(state().mu);
  state().directives = std::move(parsed);
}

void log_init_from_env() {
  const char* env = std::getenv("VELQUIN_LOG");
  log_set_filter(env && *env ? std::string_view(env) : kDefaultFilter);
}

bool log_enabled(LogLevel level, std::string_view target) {
  std::lock_guard lock(state().mu);
  const Directive* best = nullptr;
  for (const auto& d : state().directives) {
    // The `>=` lets a later directive beat an earlier one of the same target length. With
    // "p2p=debug,p2p::kad=error" and target p2p::kad, both cover it and p2p::kad is longer, so
    // Warn (3) < Error (4) is refused.
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  // An event at Off never passes, and a directive at Off refuses every other level, since all of
  // them are below it.
  return best && level >= best->level && level != LogLevel::Off;
}

void log_set_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(state().mu);
  state().sink = std::move(sink);
}

std::string log_debug(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Only bytes below 0x20 are escaped here; DEL and bytes from 0x80 up are copied as they
        // are.
        if (static_cast<unsigned char>(c) < 0x20) append_code_point_escape(out, static_cast<unsigned char>(c));
        else out.push_back(c);
    }
  }
  out += '"';
  return out;
}

void log_event(LogLevel level, std::string_view target, std::string_view event,
               std::initializer_list<LogField> fields) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto secs = floor<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  // POSIX gmtime_r fills the caller's struct, so concurrent calls share no buffer; the stamp is
  // UTC, hence the trailing Z.
  gmtime_r(&t, &tm);
  std::string line =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, micros, level_text(level), target, event);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  line += '\n';
  // The line is built before the lock and written under it, so lines from different threads never
  // interleave; a sink that logs would try to lock this same mutex again.
  std::lock_guard lock(state().mu);
  if (state().sink) {
    state().sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace velquin
