// Diagnostic log events of the engine: leveled messages under a target (the
// module that emits them) and named spans around a stretch of work.
//
// Silent by default: nothing is formatted or written unless the environment
// variable KIV_ENGINE_LOG names a level ("error", "warn", "info", "debug" or
// "trace"; any other non-empty value means "info") or a ScopedLogCollector is
// installed. With KIV_ENGINE_LOG set, events at that level and more severe
// go to standard error, one line each: "[INFO target] message". The variable
// is read at the first event; log_init_from_env() reads it again.
//
// The events change nothing the engine computes or returns.
//
// Thread safety: events may be emitted from any thread; a collector is
// called under the layer's lock, one event at a time.
//
//   log_event(LogLevel::kInfo, "quib_internal::oplog::change_store::block_encode",
//             "  ops: {} bytes", ops.size());
//   { LogSpan span(LogLevel::kDebug, "quib_internal::kv_store", "export_with_encoded_block"); ... }
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quib {

// Ordered from the most severe; a level enables itself and every level
// before it.
enum class LogLevel : std::uint8_t { kError = 1, kWarn, kInfo, kDebug, kTrace };

struct LogEvent {
  enum class Kind : std::uint8_t { kEvent, kSpanEnter, kSpanExit };
  Kind kind = Kind::kEvent;
  LogLevel level = LogLevel::kInfo;
  std::string_view target;
  std::string_view message;  // a span's events carry its name
};

// The level KIV_ENGINE_LOG's value names; none for an unset or empty value.
std::optional<LogLevel> log_level_from_env_value(const char* value);
// Reads KIV_ENGINE_LOG again.
void log_init_from_env();

// Whether an event at `level` goes anywhere.
bool log_enabled(LogLevel level);
// Hands one event to the collector or standard error. Requires nothing:
// a disabled level is dropped here too.
void log_emit(const LogEvent& event);

// Formats and emits an event only when its level is enabled.
template <class... Args>
void log_event(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(level)) return;
  const std::string message = fmt::format(format, std::forward<Args>(args)...);
  log_emit(LogEvent{LogEvent::Kind::kEvent, level, target, message});
}

// A named span: an enter event when made and an exit event when it goes,
// both only when its level is enabled at its start. The target and name must
// outlive the span.
class LogSpan {
 public:
  LogSpan(LogLevel level, std::string_view target, std::string_view name);
  ~LogSpan();
  LogSpan(const LogSpan&) = delete;
  LogSpan& operator=(const LogSpan&) = delete;

 private:
  LogLevel level_;
  std::string_view target_;
  std::string_view name_;
  bool active_;
};

// Routes every event up to `level` to `collect` instead of standard error
// while it lives; the previous routing comes back when it goes. Collectors
// nest; only the innermost one receives events. A collector must not emit
// events itself.
class ScopedLogCollector {
 public:
  using Collect = std::function<void(const LogEvent&)>;
  ScopedLogCollector(LogLevel level, Collect collect);
  ~ScopedLogCollector();
  ScopedLogCollector(const ScopedLogCollector&) = delete;
  ScopedLogCollector& operator=(const ScopedLogCollector&) = delete;

 private:
  friend void log_emit(const LogEvent& event);

  ScopedLogCollector* previous_;
  LogLevel level_;
  Collect collect_;
};

}  // namespace quib
