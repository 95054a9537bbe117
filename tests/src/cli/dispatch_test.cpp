#include "src/cli/dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv {
namespace {

using C = Command;

// Each test runs in a temporary HOME and working directory, so no command
// reaches the runner's own files or the project its folder is bound to.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiv-dispatch-XXXXXX";
    home_ = ::mkdtemp(pattern);
    const char* home = getenv("HOME");
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    // `skill` prefers XDG_CONFIG_HOME to HOME.
    const char* config = getenv("XDG_CONFIG_HOME");
    saved_config_ = config ? std::optional<std::string>(config) : std::nullopt;
    saved_dir_ = std::filesystem::current_path();
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("KIV_PROJECT");
    std::filesystem::create_directories(home_ / "work");
    ASSERT_EQ(chdir((home_ / "work").c_str()), 0);
  }
  void TearDown() override {
    (void)chdir(saved_dir_.c_str());
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    if (saved_config_) setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1);
    unsetenv("KIV_PROJECT");
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  std::filesystem::path home_;
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_config_;
  std::filesystem::path saved_dir_;
};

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
TEST_F(Dispatch, PriorityAndEffortWords) {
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

// --project wins over KIV_PROJECT, which is read but never written: the
// error of a project that does not exist names the one selected.
TEST_F(Dispatch, ProjectOptionWinsOverTheEnvironment) {
  struct Case {
    std::optional<std::string> env, option;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"inherited", "chosen", "project 'chosen' is not initialized. Run 'kiv project init chosen'"},
      {"inherited", std::nullopt, "project 'inherited' is not initialized. Run 'kiv project init inherited'"},
      {std::nullopt, "chosen", "project 'chosen' is not initialized. Run 'kiv project init chosen'"},
      {"inherited", std::string(), "project name cannot be empty"},
  };
  for (const Case& c : cases) {
    if (c.env) setenv("KIV_PROJECT", c.env->c_str(), 1);
    else unsetenv("KIV_PROJECT");
    EXPECT_EQ(error_of(Cli{false, c.option, {C::Ready{}}}), c.error) << c.option.value_or("<none>");
    const char* env = getenv("KIV_PROJECT");
    EXPECT_EQ(env ? std::optional<std::string>(env) : std::nullopt, c.env);
  }
  // Commands that open no project ignore the selection.
  EXPECT_EQ(error_of(Cli{false, std::string("nope/"), {C::Project{{ProjectCommand::List{}}}}}), "<success>");
}

// A current directory that no longer exists fails the command with the
// system's message, before the words are checked; `project` and `skill`
// never ask for it.
TEST_F(Dispatch, UnreadableCurrentDirectory) {
  auto home = std::filesystem::current_path();
  auto gone = home_ / "gone";
  std::filesystem::create_directory(gone);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  std::filesystem::remove(gone);

  std::string create_error = error_of(with(C::Create{.priority = "HIGH"}));
  std::string skill_error = error_of(Cli{false, std::nullopt, {C::Skill{}}});
  ASSERT_EQ(chdir(home.c_str()), 0);

  EXPECT_EQ(create_error, std::error_code(ENOENT, std::generic_category()).message());
  EXPECT_NE(skill_error, create_error);
}

// Each record says how it reads its project: the commands that name the
// tasks they read keep a large project's read of one task from starting
// helper threads (of label's, all but list-all name theirs), and those that
// check or rewrite the whole project have its image checked whole.
TEST(ReadPlan, EachRecordSaysHowItReads) {
  const ReadPlan few{.tasks = StateRead::kFewTasks};
  const ReadPlan every{};
  const ReadPlan whole{.check = quib::ImageCheck::Whole};
  struct Case {
    C command;
    ReadPlan plan;
  };
  const Case cases[] = {
      {C{cmd::Show{"a"}}, few},
      {C{cmd::Label{{LabelCommand::Add{"a", "x"}}}}, few},
      {C{cmd::Label{{LabelCommand::Rm{"a", "x"}}}}, few},
      {C{cmd::Label{{LabelCommand::List{"a"}}}}, few},
      {C{cmd::Label{{LabelCommand::ListAll{}}}}, every},
      {C{cmd::List{}}, every},
      {C{cmd::Doctor{}}, whole},
      {C{cmd::Tidy{}}, whole},
  };
  for (const Case& c : cases) {
    const ReadPlan plan = std::visit([](const auto& record) { return read_plan(record); }, c.command.value);
    EXPECT_EQ(plan, c.plan) << c.command.value.index();
  }
}

}  // namespace
}  // namespace kiv
