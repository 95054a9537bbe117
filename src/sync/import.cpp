#include "src/sync/import.h"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "engine/doc/quib.h"
#include "src/db/tasks.h"

namespace kiv {

namespace {

// Whether a document with the peer's changes would still serve every
// command: opening checks the schema, every command loads the tasks.
Result<> check_loads(const Project& project) {
  if (auto schema = check_schema_version(*project.doc); !schema) return schema;
  auto tasks = load_tasks(project, true);
  KIV_RETURN_IF_ERROR(tasks);
  return {};
}

}  // namespace

Result<bool> import_peer_delta(Project& project, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return false;

  // The lock is taken only now, not while the session waits on the network,
  // so other commands on the project are held up for the import alone.
  bool took_lock = false;
  if (!project.writable()) {
    auto lock = acquire_project_lock(project.dir());
    KIV_RETURN_IF_ERROR(lock);
    project.write_lock = std::move(*lock);
    took_lock = true;
  }
  struct Release {
    Project& project;
    bool active;
    ~Release() {
      if (active) project.write_lock.reset();
    }
  } release{project, took_lock};

  auto status = project.doc->import_with(bytes, "");
  if (!status) return std::unexpected(engine_error(status.error()).context("failed to import delta"));
  project.doc->commit();

  if (auto loads = check_loads(project); !loads) {
    return std::unexpected(std::move(loads.error())
                               .context(fmt::format("peer delta would leave project '{}' unreadable", project.name)));
  }
  auto written = write_delta_file(project, bytes);
  KIV_RETURN_IF_ERROR(written);
  return true;
}

Result<> check_bootstrap_delta(std::span<const std::uint8_t> bytes, std::string_view expected_project_id) {
  Project scratch;
  scratch.doc = std::make_shared<quib::QuibDoc>(quib::QuibDoc::new_doc());
  auto status = scratch.doc->import_with(bytes, "");
  if (!status) {
    return std::unexpected(engine_error(status.error()).context("failed to import bootstrap delta from peer"));
  }
  auto id = read_project_id(*scratch.doc);
  if (!id) return std::unexpected(std::move(id.error()).context("peer's history is not a readable project"));
  if (*id != expected_project_id) {
    return fail("peer's history belongs to project '{}', not '{}'", *id, expected_project_id);
  }
  if (auto loads = check_loads(scratch); !loads) {
    return std::unexpected(std::move(loads.error()).context("peer's history is not a readable project"));
  }
  return {};
}

}  // namespace kiv
