// Whole-process timings of the kiv binary: every read command, and create,
// update and done, each run as a user runs it (one process, output to
// /dev/null), on projects of 1,000 and 10,000 tasks, compacted and with
// 1,000 delta files on top. The writes include their fsyncs; each iteration
// of a write adds one delta file to its project.
//
// Two settings compare builds on the same projects:
//   KIV_BENCH_BINARY    the kiv binary to run (by default the one built here)
//   KIV_BENCH_FIXTURES  a HOME filled by bench/read_fixtures/make_fixtures.sh;
//                       its projects t1k, t10k and t10k_d1k are read instead,
//                       and the writes are left out, so that the projects
//                       stay as they were made.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/project_fixture.h"

extern char** environ;

namespace {

using namespace kiv;
using namespace kiv::bench;

struct Fixture {
  std::string name;
  int tasks;
  bool compacted;  // no delta files, so writes of a kept home are compacted away
  std::string (*id)(int);
};

std::string read_fixture_id(int n) { return fmt::format("01JABCDEFGH{:015d}", n); }

const char* read_fixtures_home() {
  const char* home = std::getenv("KIV_BENCH_FIXTURES");
  return home && *home ? home : nullptr;
}

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> list = read_fixtures_home()
      ? std::vector<Fixture>{{"t1k", 1000, false, read_fixture_id},
                             {"t10k", 10000, false, read_fixture_id},
                             {"t10k_d1k", 10000, false, read_fixture_id}}
      : std::vector<Fixture>{{"t1000_d0", 1000, true, task_id},
                             {"t1000_d1000", 1000, false, task_id},
                             {"t10000_d0", 10000, true, task_id},
                             {"t10000_d1000", 10000, false, task_id}};
  return list;
}

const char* binary() {
  const char* chosen = std::getenv("KIV_BENCH_BINARY");
  return chosen && *chosen ? chosen : KIV_BINARY;
}

// The HOME every run uses, holding all the projects; built on first use.
// With KIV_BENCH_HOME set, that directory is used and kept (built when it
// holds no data root yet), so a profiler can run kiv on the same projects.
const std::filesystem::path& home() {
  static TempDir dir;
  static std::filesystem::path path;
  if (path.empty() && read_fixtures_home()) path = read_fixtures_home();
  if (path.empty()) {
    const char* kept = std::getenv("KIV_BENCH_HOME");
    path = kept && *kept ? std::filesystem::path(kept) : dir.path();
    std::filesystem::path root = path / ".local/share/kiv";
    if (!std::filesystem::exists(root)) {
      for (const Fixture& f : fixtures()) {
        create_project_with_tasks(root, f.name, f.tasks);
        add_title_deltas(root, f.name, f.tasks, f.compacted ? 0 : 1000);
      }
    }
  }
  return path;
}

// The processor time one run of kiv took, user and system, as the kernel
// counts it: a busy machine disturbs it less than the wall time. (The
// kernel's fault count is left out: it also counts pages mapped in bulk on
// request, which cost a small part of a trapped fault.)
struct RunCost {
  double cpu_ms = 0;
};

// Runs kiv with `args` and HOME set, standard output and error to
// /dev/null; gives the exit status, and adds the run's cost to `cost`.
int run_kiv(const std::vector<std::string>& args, RunCost* cost = nullptr) {
  static const std::string home_var = "HOME=" + home().string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "KIV_", 4) != 0) env.push_back(*e);
  }
  env.push_back(const_cast<char*>(home_var.c_str()));
  env.push_back(nullptr);

  std::vector<char*> argv{const_cast<char*>(binary())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, binary(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  if (cost) {
    cost->cpu_ms += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Command {
  std::string label;
  std::vector<std::string> args;  // "{id}" is a task in the middle of the project
};

const std::vector<Command>& read_commands() {
  static const std::vector<Command> commands = {
      {"list", {"list"}},
      {"list_json", {"list", "--json"}},
      {"ready", {"ready"}},
      {"search", {"search", "parser"}},
      {"show", {"show", "{id}"}},
      {"show_json", {"show", "--json", "{id}"}},
      {"label_list", {"label", "list", "{id}"}},
      {"label_list_all", {"label", "list-all"}},
      {"dep_tree", {"dep", "tree", "{id}"}},
      {"next", {"next"}},
      {"stats", {"stats"}},
      {"doctor", {"doctor"}},
      {"export", {"export"}},
      {"project_list", {"project", "list"}},
  };
  return commands;
}

std::vector<std::string> expand(const std::vector<std::string>& args, const Fixture& f, int round) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    if (a == "{id}") out.push_back(f.id(f.tasks / 2 + round % 100));
    else if (a == "{title}") out.push_back(fmt::format("benchmark task {}", round));
    else out.push_back(a);
  }
  out.push_back("--project");
  out.push_back(f.name);
  return out;
}

void run_command(benchmark::State& state, const Command& command, const Fixture& f) {
  (void)home();
  // The writes of an earlier run in a kept home leave delta files in the
  // compacted projects; they are compacted again before their first read.
  static std::set<std::string> compacted;
  if (f.compacted && compacted.insert(f.name).second) (void)run_kiv({"tidy", "--project", f.name});
  int round = 0;
  RunCost cost;
  for (auto _ : state) {
    int status = run_kiv(expand(command.args, f, round++), &cost);
    // doctor reports problems in the fixture's random graph with status 1.
    if (status != 0 && !(status == 1 && command.label == "doctor")) {
      state.SkipWithError(fmt::format("kiv {} exited with {}", command.label, status).c_str());
      break;
    }
  }
  state.counters["cpu_ms"] = benchmark::Counter(cost.cpu_ms, benchmark::Counter::kAvgIterations);
}

const std::vector<Command>& write_commands() {
  static const std::vector<Command> commands = {
      {"create", {"create", "{title}"}},
      {"update", {"update", "{id}", "--title", "{title}"}},
      {"done", {"done", "{id}"}},
  };
  return commands;
}

[[maybe_unused]] const bool registered = [] {
  for (const auto* group : {&read_commands(), &write_commands()}) {
    if (group == &write_commands() && read_fixtures_home()) continue;
    for (const Command& command : *group) {
      for (const Fixture& f : fixtures()) {
        benchmark::RegisterBenchmark(fmt::format("{}/{}", command.label, f.name).c_str(),
                                     [&command, f](benchmark::State& state) { run_command(state, command, f); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(0.3);
      }
    }
  }
  return true;
}();

}  // namespace
