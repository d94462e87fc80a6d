// Structured logging: every event has a level, a target (the module path,
// "velquin_core::app"), a snake-case event name and named fields. Lines go to
// standard output:
//
//   2026-01-02T03:04:05.123456Z  INFO velquin::api: share_created share_id=… cid=…
//
// The filter comes from VELQUIN_LOG (directives like "info,p2p::kad=warn": a
// bare level sets the default, target=level sets a target and everything below
// it, the longest matching target wins). Without VELQUIN_LOG the default is
// INFO with the networking stack's mDNS, ping, Kademlia, swarm and negotiation
// components at WARN.
//
//   VQ_LOG(Info, "velquin_core::app", "share_missing", {"share_id", id}, {"path", log_debug(path)});
//
// Thread: every function may be called from any thread; lines never interleave.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velquin {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct LogField {
  std::string_view name;
  std::string value;  // already in its display or debug form
};

// Replaces the filter with `directives` (the VELQUIN_LOG syntax). Unknown
// directives are ignored.
void log_set_filter(std::string_view directives);
// Sets the filter from VELQUIN_LOG, or the default when it is unset or empty.
void log_init_from_env();
bool log_enabled(LogLevel level, std::string_view target);
void log_event(LogLevel level, std::string_view target, std::string_view event,
               std::initializer_list<LogField> fields = {});
// Where finished lines go (standard output by default); for tests.
void log_set_sink(std::function<void(std::string_view line)> sink);

// The debug form of a text: quoted, with quotes, backslashes and control characters escaped.
std::string log_debug(std::string_view text);

}  // namespace velquin

#define VQ_LOG(level, target, event, ...)                                             \
  do {                                                                                \
    if (::velquin::log_enabled(::velquin::LogLevel::level, target))                   \
      ::velquin::log_event(::velquin::LogLevel::level, target, event, {__VA_ARGS__}); \
  } while (0)
