// A project as files: the first blob becomes base.quib and the others delta
// files in changes/, in a scratch data root. Then what the commands do:
// open, list, create, tidy. A damaged file may fail a command but never
// stop the process, and nothing stored may be lost: the changes a project
// opened with are still there after create and after tidy, whether tidy
// succeeded or failed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fuzz/support/doc_fuzz.h"
#include "src/cmd/create.h"
#include "src/cmd/list.h"
#include "src/cmd/tidy.h"
#include "src/keep_until_exit.h"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  kiv::fuzz::require(out.good());
}

// The op log's version of the project as it opens now, or none.
std::optional<quib::VersionVector> opened_version(const fs::path& root) {
  auto project = kiv::open_project(root, "fz");
  if (!project) return std::nullopt;
  return project->doc->oplog_vv();
}

bool covers(const std::optional<quib::VersionVector>& after, const quib::VersionVector& before) {
  return after && after->partial_cmp(before) >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto blobs = kiv::fuzz::read_blobs(data, size, 12);
  if (blobs.empty()) return 0;
  const fs::path root = kiv::fuzz::scratch_home() / ".local/share/kiv";
  const fs::path dir = root / "projects" / "fz";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "changes", ec);
  write_file(dir / "base.quib", blobs[0]);
  for (std::size_t i = 1; i < blobs.size(); ++i) {
    // ULIDs in ascending order: the files are read in this order.
    write_file(dir / "changes" / ("01J00000000000000000000" + std::to_string(100 + i) + ".quib"), blobs[i]);
  }

  auto before = opened_version(root);
  if (!before) return 0;
  kiv::CommandContext json;
  json.dir = kiv::fuzz::scratch_home();
  json.project = "fz";
  json.json = true;
  kiv::CommandContext text = json;
  text.json = false;
  (void)kiv::run_list(json, std::nullopt, std::nullopt, std::nullopt, std::nullopt);

  kiv::CreateArgs args;
  args.title = "made by the fuzzer";
  args.labels = "fuzz";
  args.task_type = "task";
  args.json = true;
  (void)kiv::run_create(json, args);
  kiv::fuzz::require(covers(opened_version(root), *before));

  auto created = opened_version(root);
  (void)kiv::run_tidy(text);
  kiv::fuzz::require(covers(opened_version(root), *created));
  (void)kiv::run_list(text, "open", std::nullopt, std::nullopt, std::nullopt);
  std::fflush(stdout);
  // The commands leave what they read to the end of the process; here that
  // is thousands of inputs away.
  kiv::detail::kept_until_exit().clear();
  return 0;
}
