// A project "demo" bound to the temporary HOME of a kiv process, with
// helpers that read the stored tasks back through the storage.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/db/db.h"
#include "tests/src/main/run_kiv.h"

namespace kiv::testing {

class EditCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    setenv("HOME", process_.home().c_str(), 1);
    // The returned project holds the write lock: drop it before kiv runs.
    auto project = init_project(process_.home(), "demo");
    ASSERT_TRUE(project) << project.error().message();
  }

  void TearDown() override {
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

  // Runs kiv in HOME with standard input on /dev/null and both streams
  // captured; the environment is HOME, PATH and `env_`.
  Outcome kiv(const std::vector<std::string>& args) {
    Command line = process_.command(args);
    line.env = std::vector<std::string>{"HOME=" + process_.home(), "PATH=/usr/bin:/bin"};
    for (const auto& [name, value] : env_) line.env->push_back(name + "=" + value);
    return run_captured(std::move(line), process_.home() + "/.out", process_.home() + "/.err");
  }

  std::filesystem::path project_dir() const {
    return std::filesystem::path(process_.home()) / ".local/share/kiv/projects/demo";
  }

  // The number of delta files the project holds.
  size_t deltas() const {
    size_t count = 0;
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(project_dir() / "changes", ignored)) {
      if (entry.path().extension() == ".quib") ++count;
    }
    return count;
  }

  std::vector<Task> tasks(bool include_deleted = true) {
    auto root = data_root();
    EXPECT_TRUE(root);
    auto project = open_project(*root, "demo");
    EXPECT_TRUE(project) << project.error().message();
    if (!project) return {};
    auto loaded = load_tasks(*project, include_deleted);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? *loaded : std::vector<Task>{};
  }

  Task task(const std::string& id) {
    for (auto& t : tasks()) {
      if (t.id == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }

  // Runs `kiv create ARGS...` and gives the full id of the new task.
  std::string create(const std::vector<std::string>& args) {
    std::vector<std::string> before;
    for (const auto& t : tasks()) before.push_back(t.id);
    std::vector<std::string> line{"create"};
    line.insert(line.end(), args.begin(), args.end());
    Outcome outcome = kiv(line);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    for (const auto& t : tasks()) {
      if (std::find(before.begin(), before.end(), t.id) == before.end()) return t.id;
    }
    ADD_FAILURE() << "create made no task: " << outcome.err;
    return {};
  }

  static std::string short_id(const std::string& id) { return ShortId(id).text(); }

  KivProcess process_;
  // Extra environment of `kiv`; a later assignment replaces the value.
  std::map<std::string, std::string> env_;

 private:
  std::optional<std::string> saved_home_;
};

}  // namespace kiv::testing
