/*
 * Decides whether a log event is wanted and hands it to the innermost collector or, without one,
 * to standard error. The environment's level and the collector settings sit under one mutex, and
 * their combined result is mirrored in an atomic that the quick check reads. Code that changes
 * either source must refresh that atomic before it lets go of the mutex.
 */
#include "engine/common/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quib {

namespace {

// 0: nothing enabled. Read without the lock on every event, so a disabled
// layer costs one load.
std::atomic<std::uint8_t> g_max_level{0};
std::once_flag g_env_once;
std::mutex g_mu;
std::optional<LogLevel> g_env_level;            // guarded by g_mu
ScopedLogCollector* g_collector = nullptr;      // guarded by g_mu
LogLevel g_collector_level = LogLevel::kError;  // guarded by g_mu

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return "ERROR";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kTrace: return "TRACE";
  }
  return "INFO";
}

// Requires: g_mu held.
void refresh_max_level() {
  std::uint8_t max = 0;
  // A collector replaces the environment's level rather than adding to it: with the variable at
  // trace (5) and a collector at warn (2), the maximum is 2.
  if (g_collector) {
    max = static_cast<std::uint8_t>(g_collector_level);
  } else if (g_env_level) {
    max = static_cast<std::uint8_t>(*g_env_level);
  }
  g_max_level.store(max, std::memory_order_relaxed);
}

void read_env_locked() {
  g_env_level = log_level_from_env_value(std::getenv("KIV_ENGINE_LOG"));
  refresh_max_level();
}

void ensure_env_read() {
  std::call_once(g_env_once, [] {
    std::lock_guard lock(g_mu);
    read_env_locked();
  });
}

}  // namespace

std::optional<LogLevel> log_level_from_env_value(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string_view v(value);
  if (v == "error") return LogLevel::kError;
  if (v == "warn") return LogLevel::kWarn;
  if (v == "info") return LogLevel::kInfo;
  if (v == "debug") return LogLevel::kDebug;
  if (v == "trace") return LogLevel::kTrace;
  return LogLevel::kInfo;
}

void log_init_from_env() {
  // Uses up the one-time read, so the first event doesn't repeat it. It has to come before the
  // lock, because its callback takes g_mu too.
  ensure_env_read();
  std::lock_guard lock(g_mu);
  read_env_locked();
}

bool log_enabled(LogLevel level) {
  // Until the variable has been read the maximum may still be 0, which would reject even kError
  // (1).
  ensure_env_read();
  return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void log_emit(const LogEvent& event) {
  if (!log_enabled(event.level)) return;
  std::lock_guard lock(g_mu);
  // The levels are compared again under the lock, as the routing may have changed since the check
  // above. An event beyond the collector's level is dropped, not passed on to standard error.
  if (g_collector) {
    if (event.level <= g_collector_level) g_collector->collect_(event);
    return;
  }
  if (!g_env_level || event.level > *g_env_level) return;
  const char* kind = event.kind == LogEvent::Kind::kSpanEnter  ? "enter "
                     : event.kind == LogEvent::Kind::kSpanExit ? "exit "
                                                               : "";
  std::string line = fmt::format("[{} {}] {}{}\n", level_name(event.level), event.target, kind, event.message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LogSpan::LogSpan(LogLevel level, std::string_view target, std::string_view name)
    : level_(level), target_(target), name_(name), active_(log_enabled(level)) {
  if (active_) log_emit(LogEvent{LogEvent::Kind::kSpanEnter, level_, target_, name_});
}

LogSpan::~LogSpan() {
  // Uses the answer stored at the start, so a level enabled midway doesn't yield an exit without
  // its enter.
  if (active_) log_emit(LogEvent{LogEvent::Kind::kSpanExit, level_, target_, name_});
}

ScopedLogCollector::ScopedLogCollector(LogLevel level, Collect collect) : level_(level), collect_(std::move(collect)) {
  ensure_env_read();
  std::lock_guard lock(g_mu);
  previous_ = g_collector;
  g_collector = this;
  g_collector_level = level_;
  refresh_max_level();
}

ScopedLogCollector::~ScopedLogCollector() {
  std::lock_guard lock(g_mu);
  // Collectors must go in the reverse order of their creation, or this would reinstate the wrong
  // one.
  g_collector = previous_;
  // With no previous collector the old level stays behind unused, since it is read only while
  // g_collector is set.
  if (previous_) g_collector_level = previous_->level_;
  refresh_max_level();
}

}  // namespace quib
