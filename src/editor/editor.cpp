#include "src/editor/editor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "src/editor/shell_words.h"
#include "src/db/ulid.h"
#include "src/text/utf8.h"

extern char** environ;

namespace kiv {
namespace {

constexpr std::string_view kCommentPrefix = "KIV: ";
constexpr std::string_view kEmptyMessage =
    "editor returned an empty message; task creation aborted";

// A variable counts as set when present with a valid UTF-8 value.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The value as a double-quoted text with quotes, backslashes and control
// characters escaped, so that blanks and odd bytes show in a message.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

std::string system_error(int code) { return std::strerror(code); }

// How the editor ended, as the wait status reads: the exit code, or the
// signal's number and name and whether a core was dumped.
std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("{}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    const char* name = sigabbrev_np(signal);
    std::string text = name != nullptr ? fmt::format("signal {} (SIG{})", signal, name)
                                       : fmt::format("signal {}", signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status {}", status);
}

std::string temp_dir() {
  // An empty TMPDIR would put the file in the current directory, where the
  // user did not ask for it; it counts as unset.
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

Result<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}", system_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_text_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("{}", system_error(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      close(fd);
      return fail("{}", system_error(code));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// Ignores SIGINT and SIGQUIT while it lives. A Ctrl-C typed in the editor
// reaches the whole foreground process group; kiv must outlive it to remove
// the temporary file and report the editor's status.
class IgnoreTerminalSignals {
 public:
  IgnoreTerminalSignals() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &saved_int_);
    sigaction(SIGQUIT, &ignore, &saved_quit_);
  }
  ~IgnoreTerminalSignals() {
    sigaction(SIGINT, &saved_int_, nullptr);
    sigaction(SIGQUIT, &saved_quit_, nullptr);
  }
  IgnoreTerminalSignals(const IgnoreTerminalSignals&) = delete;
  IgnoreTerminalSignals& operator=(const IgnoreTerminalSignals&) = delete;

 private:
  struct sigaction saved_int_{};
  struct sigaction saved_quit_{};
};

// kiv's environment with `overrides` in place of (or beside) the inherited
// entries of the same names, as NAME=VALUE texts.
std::vector<std::string> child_environment(const EnvironmentOverrides& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [override_name, value] : overrides) replaced = replaced || name == override_name;
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

// Runs the editor on `path` and waits for it.
Result<> run_editor(const std::vector<std::string>& words, const std::string& path,
                    const EnvironmentOverrides& overrides) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 2);
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(const_cast<char*>(path.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> environment = child_environment(overrides);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  IgnoreTerminalSignals ignore;
  // The editor itself gets the default handling of both signals back.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int code = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (code != 0) {
    return fail("failed to launch editor {}: {}", quoted(words[0]), system_error(code));
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("failed to wait for editor: {}", system_error(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("editor exited with status {}", wait_status_text(status));
  }
  return {};
}

// Removes the file when the exchange ends, however it ends.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { unlink(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace

std::string create_template() {
  return "\n"
         "KIV: Please provide the task title on the first line, and an optional\n"
         "KIV: description below. Lines starting with 'KIV: ' will be ignored.\n"
         "KIV: An empty message aborts.";
}

std::string update_template(std::string_view title, std::string_view description) {
  std::string text;
  text.reserve(title.size() + description.size() + 300);
  text.append(title);
  text += "\n\n";
  text.append(description);
  text +=
      "\n\n"
      "KIV: Edit the title and description above. The first line is the\n"
      "KIV: title; everything after the blank line is the description.\n"
      "KIV: Lines starting with 'KIV: ' will be ignored. Saving an empty\n"
      "KIV: message aborts the update.";
  return text;
}

bool editor_allowed() {
  return utf8_env("KIV_FORCE_EDITOR").has_value() || isatty(STDIN_FILENO) == 1;
}

Result<std::vector<std::string>> editor_command() {
  std::optional<std::string> value;
  for (const char* name : {"KIV_FORCE_EDITOR", "VISUAL", "EDITOR"}) {
    value = utf8_env(name);
    if (value) break;
  }
  if (!value) value = "nano";
  auto words = split_shell_words(*value);
  if (!words) {
    return fail("could not parse editor command {}: {}", quoted(*value), words.error().message());
  }
  if (words->empty()) {
    return fail("editor command is empty; set $VISUAL or $EDITOR to a valid command");
  }
  return words;
}

Result<EditorMessage> parse_editor_message(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line =
        text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kCommentPrefix)) lines.push_back(line);
    start = next;
  }

  size_t title_index = 0;
  while (title_index < lines.size() && trim_white_space(lines[title_index]).empty()) ++title_index;
  if (title_index == lines.size()) return fail("{}", kEmptyMessage);

  EditorMessage message;
  message.title = std::string(trim_white_space(lines[title_index]));
  std::string description;
  for (size_t i = title_index + 1; i < lines.size(); ++i) {
    if (i > title_index + 1) description += '\n';
    description.append(lines[i]);
  }
  message.description = std::string(trim_white_space(description));
  return message;
}

Result<EditorMessage> edit_in_editor(std::string_view template_text,
                                     const EnvironmentOverrides& environment) {
  std::string path = temp_dir() + "/kiv-edit-" + new_ulid_text() + ".md";

  // Exclusive and never through a link: another user of a shared /tmp must
  // not be able to plant a file or a symbolic link under the name.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("{}", system_error(errno));
  RemoveOnExit remove(path);

  Result<> written = write_all(fd, template_text);
  if (close(fd) != 0 && written) written = fail("{}", system_error(errno));
  KIV_RETURN_IF_ERROR(written);

  auto words = editor_command();
  KIV_RETURN_IF_ERROR(words);
  KIV_TRY(run_editor(*words, path, environment));

  auto text = read_text_file(path);
  KIV_RETURN_IF_ERROR(text);
  return parse_editor_message(*text);
}

}  // namespace kiv
