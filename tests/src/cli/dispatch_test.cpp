#include "src/dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kiv {
namespace {

using C = Command;

std::string error_of(const Cli& cli) {
  auto result = dispatch(cli);
  return result ? std::string("<success>") : result.error().message();
}

Cli with(Command::Create create) {
  if (create.priority.empty()) create.priority = "medium";
  if (create.effort.empty()) create.effort = "medium";
  create.task_type = "task";
  return Cli{false, std::nullopt, {std::move(create)}};
}

// The words are checked before any command runs, priority first and
// case-sensitively; whatever the command then does is not looked at here.
TEST(Dispatch, PriorityAndEffortWords) {
  struct Case {
    Cli cli;
    std::string error;
  };
  const std::vector<Case> cases = {
      {with(C::Create{.priority = "HIGH"}), "invalid priority 'HIGH'"},
      {with(C::Create{.priority = "x", .effort = "y"}), "invalid priority 'x'"},
      {with(C::Create{.priority = "high", .effort = "Low"}), "invalid effort 'Low'"},
      {with(C::Create{.priority = "hi"}), "invalid priority 'hi'"},
      {Cli{false, std::nullopt, {C::List{.priority = "urgent"}}}, "invalid priority 'urgent'"},
      {Cli{false, std::nullopt, {C::List{.status = "whatever", .effort = "huge"}}},
       "invalid effort 'huge'"},
      {Cli{false, std::nullopt, {C::Update{.id = "a", .priority = "", .effort = "x"}}},
       "invalid priority ''"},
      {Cli{false, std::nullopt, {C::Update{.id = "a", .effort = "medium "}}},
       "invalid effort 'medium '"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.cli), c.error);

  // Valid words get past the check.
  for (const char* word : {"high", "medium", "low"}) {
    EXPECT_EQ(error_of(with(C::Create{.priority = word, .effort = word})).find("invalid"),
              std::string::npos);
  }
}

TEST(Dispatch, ProjectOptionSetsEnvironmentForEveryCommand) {
  const std::vector<Command> commands = {
      {C::Project{{ProjectCommand::List{}}}}, {C::Skill{}}, {C::Ready{}}};
  int n = 0;
  for (const auto& command : commands) {
    setenv("KIV_PROJECT", "inherited", 1);
    std::string name = fmt::format("p{}", n++);
    (void)dispatch(Cli{false, name, command});
    ASSERT_NE(getenv("KIV_PROJECT"), nullptr);
    EXPECT_EQ(std::string(getenv("KIV_PROJECT")), name);
  }
  (void)dispatch(Cli{false, std::string(), {C::Ready{}}});
  EXPECT_EQ(std::string(getenv("KIV_PROJECT")), "");

  setenv("KIV_PROJECT", "inherited", 1);
  (void)dispatch(Cli{false, std::nullopt, {C::Ready{}}});
  EXPECT_EQ(std::string(getenv("KIV_PROJECT")), "inherited");
  unsetenv("KIV_PROJECT");
}

// A current directory that no longer exists fails the command with the
// system's message, before the words are checked; `project` and `skill`
// never ask for it.
TEST(Dispatch, UnreadableCurrentDirectory) {
  auto home = std::filesystem::current_path();
  auto gone = std::filesystem::temp_directory_path() / ("kiv-gone-" + std::to_string(getpid()));
  std::filesystem::create_directory(gone);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  std::filesystem::remove(gone);

  std::string create_error = error_of(with(C::Create{.priority = "HIGH"}));
  std::string skill_error = error_of(Cli{false, std::nullopt, {C::Skill{}}});
  ASSERT_EQ(chdir(home.c_str()), 0);

  EXPECT_EQ(create_error, std::error_code(ENOENT, std::generic_category()).message());
  EXPECT_NE(skill_error, create_error);
}

}  // namespace
}  // namespace kiv
