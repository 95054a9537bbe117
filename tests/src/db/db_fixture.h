// A temporary HOME for storage tests, and small helpers around it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/error.h"

namespace kiv {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Every test runs with HOME in a fresh temporary directory and without
// KIV_PROJECT.
class DbTest : public ::testing::Test {
 protected:
  DbTest() {
    char pattern[] = "/tmp/kiv-db-test-XXXXXX";
    home_ = std::filesystem::path(::mkdtemp(pattern));
    home_env_.emplace("HOME", home_.string());
    project_env_.emplace("KIV_PROJECT", std::nullopt);
  }
  ~DbTest() override {
    project_env_.reset();
    home_env_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path root() const { return home_ / ".local" / "share" / "kiv"; }

  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  static void spit(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The names of the entries of a directory, sorted; none when it is missing.
  static std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path home_;
  std::optional<ScopedEnv> home_env_;
  std::optional<ScopedEnv> project_env_;
};

// The message and the causes of an error, one per line, for comparisons.
inline std::string chain(const Error& error) {
  std::string text = error.message();
  for (const auto& cause : error.causes()) text += "\n" + cause;
  return text;
}

}  // namespace kiv
