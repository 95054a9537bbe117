// The diagnostic log layer: silent unless KIV_ENGINE_LOG names a level,
// then lines on standard error; collectors receive the events instead.
#include "engine/common/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quib {
namespace {

constexpr std::string_view kTarget = "quib_internal::test";

// The span closes when the function returns, after the trace event. With the level at debug, the
// trace event is dropped, so the enter and exit lines come out next to each other.
void emit_one_of_each() {
  log_event(LogLevel::kError, kTarget, "error {}", 1);
  log_event(LogLevel::kInfo, kTarget, "info {}", 2);
  LogSpan span(LogLevel::kDebug, kTarget, "work");
  log_event(LogLevel::kTrace, kTarget, "trace {}", 3);
}

// Restores the variable and the layer's reading of it.
class LogEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied at once because the pointer from getenv may stop being valid after a
    // later setenv. An unset variable leaves saved_ empty, which TearDown turns back into unsetenv
    // rather than an empty value.
    if (const char* v = std::getenv("KIV_ENGINE_LOG")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      setenv("KIV_ENGINE_LOG", saved_->c_str(), 1);
    } else {
      unsetenv("KIV_ENGINE_LOG");
    }
    log_init_from_env();
  }
  std::optional<std::string> saved_;
};

TEST(Log, LevelNamesOfTheVariable) {
  struct Case {
    const char* value;
    std::optional<LogLevel> want;
  };
  // A null pointer stands for an unset variable, and an empty value counts the same. The value "1"
  // is accepted as another way to ask for info.
  for (const Case& c : {Case{nullptr, std::nullopt}, Case{"", std::nullopt}, Case{"error", LogLevel::kError},
                        Case{"warn", LogLevel::kWarn}, Case{"info", LogLevel::kInfo}, Case{"debug", LogLevel::kDebug},
                        Case{"trace", LogLevel::kTrace}, Case{"1", LogLevel::kInfo}}) {
    EXPECT_EQ(log_level_from_env_value(c.value), c.want) << (c.value ? c.value : "unset");
  }
}

TEST_F(LogEnvTest, UnsetPrintsNothingAndSetPrintsUpToItsLevel) {
  unsetenv("KIV_ENGINE_LOG");
  log_init_from_env();
  // Errors print even at the least verbose level, so if they are disabled nothing else can be
  // enabled.
  EXPECT_FALSE(log_enabled(LogLevel::kError));
  ::testing::internal::CaptureStderr();
  emit_one_of_each();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  setenv("KIV_ENGINE_LOG", "debug", 1);
  log_init_from_env();
  ::testing::internal::CaptureStderr();
  emit_one_of_each();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ERROR quib_internal::test] error 1\n"
            "[INFO quib_internal::test] info 2\n"
            "[DEBUG quib_internal::test] enter work\n"
            "[DEBUG quib_internal::test] exit work\n");
}

TEST_F(LogEnvTest, ACollectorTakesTheEventsInsteadOfStandardError) {
  setenv("KIV_ENGINE_LOG", "trace", 1);
  log_init_from_env();
  std::vector<std::string> seen;
  ::testing::internal::CaptureStderr();
  {
    ScopedLogCollector outer(LogLevel::kTrace, [&](const LogEvent& e) { seen.push_back("outer " + std::string(e.message)); });
    {
      // While both collectors live, only the inner one gets events. Its level is info, so the
      // debug span and the trace event are dropped, not passed out to the outer collector,
      // although that one takes trace. Once the inner scope ends, the outer collector receives
      // "after".
      ScopedLogCollector inner(LogLevel::kInfo, [&](const LogEvent& e) { seen.push_back(std::string(e.message)); });
      emit_one_of_each();
    }
    log_event(LogLevel::kTrace, kTarget, "after");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"error 1", "info 2", "outer after"}));
}

}  // namespace
}  // namespace quib
