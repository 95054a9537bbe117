// Bindings of working directories to projects, project names and the
// selection of the current project.
//
// bindings.json maps canonical directory paths to project names. A command's
// project is the explicit name (KIV_PROJECT), else the project bound to the
// deepest ancestor of the canonical current directory. No lock guards the
// file: two processes changing bindings at once can lose one change, but the
// file is always whole (atomic_write).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/error.h"

namespace kiv {

struct BindingsFile {
  // Canonical directory text -> project name, in byte order of the keys.
  std::map<std::string, std::string> bindings;
};

// Fails with "project name cannot be empty" or "invalid project name '{}'"
// (a "/" or "\", "." or "..", a control character U+0000-U+001F or
// U+007F-U+009F). Everything else is accepted.
Result<> validate_project_name(std::string_view name);

// A missing bindings.json gives no bindings; any other read failure is
// "failed reading bindings from '{}'"; malformed JSON or a "bindings" member
// that is not an object of texts is "invalid bindings file '{}'".
Result<BindingsFile> read_bindings(const std::filesystem::path& root);
// Writes bindings.json in pretty form with atomic_write.
Result<> write_bindings(const std::filesystem::path& root, const BindingsFile& bindings);

// Binds `dir` (canonicalised) to `name`, replacing an earlier binding of it.
Result<> bind_current_dir(const std::filesystem::path& dir, std::string_view name);
// `project bind`: the project must exist ("project '{}' not found. Run 'kiv
// project list' to list known projects"), then bind_current_dir.
Result<> bind_project(const std::filesystem::path& dir, std::string_view name);
// `project unbind`: removes the binding of exactly `dir`; fails with "path
// '{}' is not bound to any project" when it has none of its own.
Result<> unbind_current_dir(const std::filesystem::path& dir);
// `project delete`: under the project's write lock, renames the project's
// directory out of the way and removes it, then every binding that names
// it. Fails with "project '{}' not found" when it does not exist.
Result<> delete_project(std::string_view name);

// Names of the directories under root/projects that hold a base.quib, in
// byte order. A missing projects directory gives none.
Result<std::vector<std::string>> list_project_names(const std::filesystem::path& root);

// The selected project: `explicit_name` when given (validated; bindings are
// not read), else the binding of the deepest ancestor of canonical `dir`
// (whole path components are compared), else none.
Result<std::optional<std::string>> resolve_project_name(const std::filesystem::path& dir,
                                                        const std::filesystem::path& root,
                                                        const std::optional<std::string>& explicit_name);

// Whether projects/<name>/base.quib exists under `root`.
bool project_exists(const std::filesystem::path& root, std::string_view name);

}  // namespace kiv
