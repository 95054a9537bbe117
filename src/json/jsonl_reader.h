// Reading the JSON Lines that `export` writes and `import` takes back.
//
// One line holds one task record, as an object (keys matched exactly, unknown
// keys skipped with their well-formed values) or as an array of the values in
// field order:
//   id, title, description, type, priority, status, effort, parent,
//   created_at, updated_at, deleted_at, labels, blockers, logs
// where id, title, created_at and updated_at are required and each log entry
// is {id, timestamp, message} (or the array of those three).
//
// Every reader error reads "{message} at line {line} column {column}", the
// position counted in bytes within the text given, and nothing of the record
// is returned. Nesting 128 arrays or objects deep fails with "recursion limit
// exceeded". The values that the reader takes are not checked for meaning:
// ids, words and times are the caller's to check.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/db/edits.h"
#include "src/error.h"

namespace kiv {

// Parses one line (JSON white space around the value allowed) as a task
// record. Absent optional fields keep the defaults of ImportTask.
Result<ImportTask> read_import_task(std::string_view line);

// Whether `line` is empty or holds only Unicode White_Space characters.
// Requires: `line` is valid UTF-8.
bool is_blank_line(std::string_view line);

// The canonical (upper-case) text of a task id given in an import line;
// fails with "invalid task id '{text}'" caused by "invalid length" (not 26
// characters), "invalid character" (outside the base-32 alphabet) or
// "value does not fit in 128 bits" (first character above '7').
Result<std::string> canonical_import_id(std::string_view text);

// Reads lines from a file descriptor through an 8192-byte buffer. A line
// ends at a line feed, which is removed together with one carriage return
// right before it; the last line needs no line feed. Does not own the
// descriptor.
class LineInput {
 public:
  explicit LineInput(int fd) : fd_(fd) {}
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;

  // The next line, or none at the end of the input. A read failure gives the
  // operating system's description; a line that is not UTF-8 gives "stream
  // did not contain valid UTF-8". The returned view is valid until the next
  // call.
  Result<std::optional<std::string_view>> next();

 private:
  Result<bool> fill();

  int fd_;
  char buffer_[8192];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::string line_;
};

// The operating system's description of `error_number`: its text and
// "(os error {n})".
std::string os_error_text(int error_number);

}  // namespace kiv
