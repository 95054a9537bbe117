/*
 * Writes the built-in skill text to a SKILL.md file below a skills directory. `run_skill` first
 * has `skills_dir` choose the directory from the argument or the environment, then creates the
 * folder, and then passes the text to `write_whole_file`. A failure at any of these steps ends the
 * run with its error, so the note on standard error appears only after the file has been written
 * and closed.
 */
#include "src/cmd/skill.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "src/cmd/skill_text.h"
#include "src/json/jsonl_reader.h"
#include "src/output/term_style.h"
#include "src/text/utf8.h"

namespace kiv {
namespace {

// The value of an environment variable when it is set to valid text.
std::optional<std::string_view> env_text(const char* name) {
  // An unset variable and one with invalid UTF-8 both come back as no value, while a variable set
  // to nothing comes back as an empty view; the caller decides what that means. The view borrows
  // the environment's own storage, so it must not be kept across a change to that variable.
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

// The system's description of `error_number` ("{text} (os error {n})"), as
// it is, with no context added.
Error system_error(int error_number) { return Error(os_error_text(error_number)); }

// Creates or truncates `path` and writes `text` into it.
Result<> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  // An existing file is emptied by the open, so a shorter new text leaves no tail of the old one.
  // The mode 0666 applies to a newly created file and is narrowed by the process's umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(system_error(errno));
  // `write` may take fewer bytes than it is offered, so the view shrinks by what was taken until
  // nothing is left. If the first call takes 4096 of 9000 bytes, the next one offers the remaining
  // 4904. An empty text skips the loop and leaves an empty file.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are offered
      // again.
      if (errno == EINTR) continue;
      // The error is built before the descriptor is closed, because `close` may overwrite `errno`.
      Error error = system_error(errno);
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at the close, so success is returned only once
  // this call has succeeded too.
  if (::close(fd) != 0) return std::unexpected(system_error(errno));
  return {};
}

}  // namespace

Result<std::filesystem::path> skills_dir(std::optional<std::string_view> dir) {
  // A given directory wins without a look at the environment, and nothing is appended to it here.
  if (dir) return std::filesystem::path(*dir);
  // An empty XDG_CONFIG_HOME counts as unset and falls through to HOME. The value /srv/conf gives
  // /srv/conf/agents/skills; a HOME of /srv/me gives /srv/me/.config/agents/skills.
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    return std::filesystem::path(*xdg) / "agents/skills";
  }
  if (auto home = env_text("HOME")) return std::filesystem::path(*home) / ".config/agents/skills";
  return fail("neither $XDG_CONFIG_HOME nor $HOME is set");
}

Result<> run_skill(const CommandContext&, std::optional<std::string_view> dir) {
  auto skills = skills_dir(dir);
  KIV_RETURN_IF_ERROR(skills);
  const std::filesystem::path folder = *skills / "managing-tasks-with-kiv";
  std::error_code error;
  // This overload reports through `error` rather than by throwing. Folders that exist already are
  // no error, so the command can be run again to replace the file.
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(system_error(error.value()));
  const std::filesystem::path file = folder / "SKILL.md";
  auto written = write_whole_file(file, SKILL_TEXT);
  if (!written) return written;
  const TermStyle& style = stderr_style();
  fmt::print(stderr, "{}info:{} wrote {}\n", style.blue, style.reset, file.string());
  return {};
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Skill::spec() {
  // The 0 stands where other options give their short letter, so `dir` has just its long form.
  return cli::command(
      kName, "", "Install the agent skill file (SKILL.md)",
      {cli::text("dir", 0, "dir", "DIR",
                 "Skills directory (writes managing-tasks-with-kiv/SKILL.md inside)")});
}

Skill Skill::read(cli::Fields& f) { return Skill{f.optional_text("dir")}; }

// `view` lends the stored string to the call; an absent option stays absent, which lets
// `skills_dir` turn to the environment.
Result<> Skill::run(const CommandContext& ctx) const { return run_skill(ctx, view(dir)); }

}  // namespace kiv::cmd
