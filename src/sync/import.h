// Taking a peer's delta into a local project.
#pragma once

#include <cstdint>
#include <span>

#include "engine/common/error.h"
#include "src/db/project.h"
#include "src/error.h"

namespace kiv {

// An engine error as the cause of an error chain: its message text.
inline Error engine_error(const quib::QuibError& error) { return Error(error.message()); }
inline Error engine_error(const quib::QuibEncodeError& error) { return Error(error.message()); }

// Imports `bytes` (one engine updates blob from the peer) into the project's
// document and stores them unchanged as a new delta file. Empty bytes mean
// the peer had nothing to send: false, nothing touched. Otherwise, under the
// project's write lock (taken here unless the project already holds it, and
// released again before returning): import ("failed to import delta",
// caused by the engine's error), commit, then check that the project would
// still open and its tasks still load with the delta in it (else
// "peer delta would leave project '{name}' unreadable", caused by the
// failed check) and only then write the delta file (its error unchanged).
// On any failure no delta file is written. Returns true once written.
Result<bool> import_peer_delta(Project& project, std::span<const std::uint8_t> bytes);

// Checks a peer's full history before a project is created from it: it
// imports into an empty document, carries meta.project_id equal to
// `expected_project_id`, passes the schema check and its tasks load.
// Failures: "failed to import bootstrap delta from peer" (the engine's error
// as cause), "peer's history belongs to project '{found}', not '{expected}'",
// "peer's history is not a readable project" (the failed check as cause).
Result<> check_bootstrap_delta(std::span<const std::uint8_t> bytes, std::string_view expected_project_id);

}  // namespace kiv
