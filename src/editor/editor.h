// The exchange with an external editor: the user writes a task's title and
// description in a temporary Markdown file, which is parsed back afterwards.
// Knows nothing of projects or tasks.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/error.h"

namespace kiv {

// What a successful exchange returns. `title` is never empty.
struct EditorMessage {
  std::string title;
  std::string description;
};

// Variables the editor's environment holds in place of (or beside) the
// inherited ones: (name, value) pairs.
using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;

// The text `create` opens the editor on: an empty title line and the
// instructions as "KIV: " comment lines, no final line feed.
std::string create_template();

// The text `update` opens the editor on: the stored title and description,
// taken as they are, followed by the instructions.
std::string update_template(std::string_view title, std::string_view description);

// Whether `create` and `update` may fall back to the editor: when
// KIV_FORCE_EDITOR is set (present and valid UTF-8, even empty) or else
// when standard input is a terminal.
bool editor_allowed();

// The editor command as words: the first set variable of KIV_FORCE_EDITOR,
// VISUAL and EDITOR (present with a valid UTF-8 value, even an empty one),
// else "nano", split by `split_shell_words`. Fails with "could not parse
// editor command \"...\": missing closing quote" or, when no word remains,
// "editor command is empty; set $VISUAL or $EDITOR to a valid command".
Result<std::vector<std::string>> editor_command();

// Turns the saved file's text into a title and a description: "KIV: "
// comment lines are dropped, the first non-blank line (trimmed) is the
// title, everything after it (joined by line feeds, trimmed as a whole) the
// description. CR LF counts as LF. Fails with "editor returned an empty
// message; task creation aborted" when no non-blank line remains.
Result<EditorMessage> parse_editor_message(std::string_view text);

// The whole exchange: writes `template_text` into a new file
// "kiv-edit-{ulid}.md" in TMPDIR (unset or empty: /tmp), created
// exclusively with mode 0600 and never through a symbolic link; runs the
// editor command with the file's path as its last argument, with the
// terminal and standard streams inherited and kiv's environment changed by
// `environment` (kiv's own stays as it is), and waits for it; then reads and
// parses the file. The file is removed before returning, on every path.
// Fails with the system's error text when the file cannot be created,
// written or read back as UTF-8, with "failed to launch editor \"...\": ..."
// when the program cannot be started, with "editor exited with status ..."
// when it does not exit with status 0 (the exit code, or "signal {n}
// (SIG{NAME})" with " (core dumped)" when one was), and with the errors of
// `editor_command` and `parse_editor_message`.
Result<EditorMessage> edit_in_editor(std::string_view template_text,
                                     const EnvironmentOverrides& environment = {});

}  // namespace kiv
