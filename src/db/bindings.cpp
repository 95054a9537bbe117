/*
 * Keeps the map from directories to projects by reading the whole bindings.json, changing one copy
 * in memory and writing the whole map back. Binding and unbinding turn the directory into
 * canonical text, which is the map key, so both must derive it the same way. Lookup walks the keys
 * by path component, and deletion moves the project away before it drops the bindings that name
 * it. Names are validated before they become part of a path.
 */
#include "src/db/bindings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "src/db/file_ops.h"
#include "src/db/paths.h"
#include "src/db/project.h"
#include "src/db/ulid.h"
#include "src/json/json.h"
#include "src/text/utf8.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

fs::path bindings_path(const fs::path& root) { return root / "bindings.json"; }

// The text of a path with every malformed UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(const fs::path& path) {
  // The result becomes a key in bindings.json, and read_bindings refuses a file that is not valid
  // UTF-8, so raw path bytes cannot be stored as they are. The loop relies on code_point_at giving
  // a length of at least 1 for a malformed sequence too.
  const std::string& raw = path.native();
  if (is_valid_utf8(raw)) return raw;
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const CodePointStep step = code_point_at(raw, i);
    if (step.valid) {
      out.append(raw, i, step.length);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

// Resolves symbolic links and dots, so one directory gives one key however it was reached. The
// directory must exist, otherwise this fails.
Result<fs::path> canonical_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return std::unexpected(io_error(ec).context(fmt::format("failed to canonicalize '{}'", display(dir))));
  return canonical;
}

// The components of a path: the root first, then each name; repeated and
// trailing separators do not count.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    // Iterating "/work/app/" yields "/", "work", "app" and an empty last part for the trailing
    // separator. Dropping that part gives the same three components as "/work/app".
    if (part.empty()) continue;
    parts.push_back(part.native());
  }
  return parts;
}

}  // namespace

Result<> validate_project_name(std::string_view name) {
  if (name.empty()) return fail("project name cannot be empty");
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos || name == "." ||
      name == "..") {
    return fail("invalid project name '{}'", name);
  }
  // Walks code points, not bytes, because the bytes 0x80-0x9F also occur inside ordinary
  // characters: U+00C0 is encoded as C3 80 and must pass, while U+0085, encoded as C2 85, must
  // not.
  for (std::size_t i = 0; i < name.size();) {
    // A malformed byte is no control character.
    const CodePointStep step = code_point_at(name, i);
    const char32_t cp = step.code;
    if (step.valid && (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) return fail("invalid project name '{}'", name);
    i += step.length;
  }
  return {};
}

namespace {

// Whether the top-level object of well-formed JSON `text` names "bindings"
// more than once (the parser itself keeps the last one).
bool repeats_bindings_key(std::string_view text) {
  int seen = 0;
  try {
    nlohmann::json ignored = nlohmann::json::parse(text.begin(), text.end(),
                                [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                                  // Keys of the top-level object are reported at depth 1. In
                                  // {"bindings": {"bindings": "x"}} the inner key, a directory
                                  // text, comes at depth 2 and is not counted.
                                  if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
                                      parsed == "bindings") {
                                    ++seen;
                                  }
                                  return true;
                                });
  } catch (const nlohmann::json::exception&) {
    // Malformed text counts as no repeat; read_bindings has already reported it through parse_json
    // by then.
    return false;
  }
  return seen > 1;
}

}  // namespace

bool project_exists(const fs::path& root, std::string_view name) {
  struct stat st;
  // Any stat failure counts as absence, not only a missing file. A project directory without
  // base.quib is no project either.
  return ::stat((project_dir(root, name) / "base.quib").c_str(), &st) == 0;
}

Result<BindingsFile> read_bindings(const fs::path& root) {
  fs::path path = bindings_path(root);
  auto text = read_file(path);
  if (!text) {
    // Only a missing file means "no bindings": anything else (permissions,
    // a directory in the way) must not be mistaken for an empty file that
    // the next write would then overwrite.
    if (text.error() == std::errc::no_such_file_or_directory) return BindingsFile{};
    return std::unexpected(io_error(text.error()).context(fmt::format("failed reading bindings from '{}'", display(path))));
  }
  if (!is_valid_utf8(*text)) {
    return std::unexpected(Error("stream did not contain valid UTF-8")
                               .context(fmt::format("failed reading bindings from '{}'", display(path))));
  }
  std::string message = fmt::format("invalid bindings file '{}'", display(path));
  auto parsed = parse_json(*text);
  if (!parsed) return std::unexpected(wrap_json_error_with_message(parsed.error(), message));
  // Must look at the text itself, since the parsed value holds just one of the repeated members.
  if (repeats_bindings_key(*text)) {
    return std::unexpected(wrap_json_error_with_message(Error("duplicate field `bindings`"), message));
  }
  if (!parsed->is_object()) {
    return std::unexpected(wrap_json_error_with_message(json_invalid_type(*parsed, "struct BindingsFile"), message));
  }
  BindingsFile file;
  auto member = parsed->find("bindings");
  // An object without the member is valid and gives no bindings; other members are ignored.
  if (member == parsed->end()) return file;
  if (!member->is_object()) {
    return std::unexpected(wrap_json_error_with_message(json_invalid_type(*member, "a map"), message));
  }
  for (const auto& [key, value] : member->items()) {
    // One bad value rejects the whole file. Skipping it would let the next write drop that entry
    // silently.
    if (!value.is_string()) {
      return std::unexpected(wrap_json_error_with_message(json_invalid_type(value, "a string"), message));
    }
    file.bindings[key] = value.get<std::string>();
  }
  return file;
}

Result<> write_bindings(const fs::path& root, const BindingsFile& bindings) {
  return atomic_write(bindings_path(root), bindings_json_pretty(bindings.bindings));
}

Result<> bind_current_dir(const fs::path& dir, std::string_view name) {
  if (auto valid = validate_project_name(name); !valid) return valid;
  auto root = data_root();
  KIV_RETURN_IF_ERROR(root);
  std::error_code ec;
  // A first binding may come before the data directory exists, and the file written below needs
  // it. An existing directory is no error.
  file_ops::create_directories(*root, ec);
  if (ec) return std::unexpected(io_error(ec));
  auto canonical = canonical_dir(dir);
  KIV_RETURN_IF_ERROR(canonical);
  auto bindings = read_bindings(*root);
  KIV_RETURN_IF_ERROR(bindings);
  // The rest of the map was just read and is written back with this entry, so other directories
  // keep their bindings.
  bindings->bindings[lossy_text(*canonical)] = std::string(name);
  return write_bindings(*root, *bindings);
}

Result<> bind_project(const fs::path& dir, std::string_view name) {
  auto root = data_root();
  KIV_RETURN_IF_ERROR(root);
  // Comes before project_exists, which builds a path from the name.
  if (auto valid = validate_project_name(name); !valid) return valid;
  if (!project_exists(*root, name)) {
    return fail("project '{}' not found. Run 'kiv project list' to list known projects", name);
  }
  return bind_current_dir(dir, name);
}

Result<> unbind_current_dir(const fs::path& dir) {
  auto root = data_root();
  KIV_RETURN_IF_ERROR(root);
  auto canonical = canonical_dir(dir);
  KIV_RETURN_IF_ERROR(canonical);
  auto bindings = read_bindings(*root);
  KIV_RETURN_IF_ERROR(bindings);
  if (bindings->bindings.erase(lossy_text(*canonical)) == 0) {
    return fail("path '{}' is not bound to any project", display(*canonical));
  }
  return write_bindings(*root, *bindings);
}

Result<> delete_project(std::string_view name) {
  if (auto valid = validate_project_name(name); !valid) return valid;
  auto root = data_root();
  KIV_RETURN_IF_ERROR(root);
  if (!project_exists(*root, name)) return fail("project '{}' not found", name);
  fs::path dir = project_dir(*root, name);
  {
    // Writers hold the project's lock from opening to their last write, so
    // taking it waits for them; one that waits for it behind this call
    // finds its lock file gone once the folder has moved, and gives up.
    auto lock = acquire_project_lock(dir);
    KIV_RETURN_IF_ERROR(lock);
    // Checked again under the lock, because another process may have deleted the project while
    // this one waited.
    if (!project_exists(*root, name)) return fail("project '{}' not found", name);
    // One rename takes the whole project away at once; what is left to
    // remove is no longer a project that anything could open or write.
    fs::path doomed = *root / (".deleting." + new_ulid_text());
    if (file_ops::rename(dir.c_str(), doomed.c_str()) != 0) {
      return std::unexpected(errno_error().context(fmt::format("failed to remove project directory '{}'", display(dir))));
    }
    std::error_code ec;
    file_ops::remove_all(doomed, ec);
    // The project is already gone under its name, so leftovers only cause a warning and the
    // bindings are still cleaned up.
    if (ec) {
      std::fprintf(stderr, "warning: failed to remove '%s': %s\n", escape_controls(doomed.native(), false).c_str(),
                   ec.message().c_str());
    }
  }
  auto bindings = read_bindings(*root);
  KIV_RETURN_IF_ERROR(bindings);
  // Several directories may be bound to one project, so the values are searched, not the keys.
  std::erase_if(bindings->bindings, [&](const auto& entry) { return entry.second == name; });
  return write_bindings(*root, *bindings);
}

Result<std::vector<std::string>> list_project_names(const fs::path& root) {
  fs::path projects = root / "projects";
  std::error_code ec;
  if (!fs::exists(projects, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(path_error(ec, "read", projects));
    return std::vector<std::string>{};
  }
  std::vector<std::string> names;
  fs::directory_iterator it(projects, ec);
  if (ec) return std::unexpected(path_error(ec, "read", projects));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(path_error(ec, "read", projects));
    std::string name = it->path().filename().native();
    if (!is_valid_utf8(name)) continue;
    // A separate error code, so an entry that cannot be examined is skipped without disturbing the
    // one the loop tests.
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec)) continue;
    if (!fs::exists(it->path() / "base.quib", type_ec)) continue;
    names.push_back(std::move(name));
  }
  // A failed increment can end the loop before its body sees the error; without this check a
  // partial list would pass as complete.
  if (ec) return std::unexpected(path_error(ec, "read", projects));
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::optional<std::string>> resolve_project_name(const fs::path& dir, const fs::path& root,
                                                        const std::optional<std::string>& explicit_name) {
  // Neither the directory nor the project's existence is checked here, just the form of the name.
  if (explicit_name) {
    KIV_TRY(validate_project_name(*explicit_name));
    return explicit_name;
  }
  auto canonical = canonical_dir(dir);
  KIV_RETURN_IF_ERROR(canonical);
  auto bindings = read_bindings(root);
  KIV_RETURN_IF_ERROR(bindings);

  std::vector<std::string> target = components(*canonical);
  const std::string* winner = nullptr;
  std::size_t winner_depth = 0;
  for (const auto& [key, project] : bindings->bindings) {
    std::vector<std::string> parts = components(fs::path(key));
    // Must precede std::equal, which reads as many components from target as the key has.
    if (parts.size() > target.size()) continue;
    if (!std::equal(parts.begin(), parts.end(), target.begin())) continue;
    // For /work/app/src, the key /work has depth 2 and /work/app depth 3, so the latter wins,
    // while /work/ap fails on its last component. On equal depth the first key in map order stays.
    // The null test lets a key without components, of depth 0, win when nothing else matches.
    if (winner == nullptr || parts.size() > winner_depth) {
      winner = &project;
      winner_depth = parts.size();
    }
  }
  if (winner == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(*winner);
}

}  // namespace kiv
