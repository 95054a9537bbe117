/*
 * Imports one line at a time: a line that is not blank is parsed, checked in place by
 * check_import_record and written before the next one is read. The project and the input stay open
 * for the whole loop. The first error in reading, parsing, checking or writing ends the run.
 */
#include "src/cmd/import.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "src/db/project.h"
#include "src/json/jsonl_reader.h"

namespace kiv {
namespace {

// Closes a descriptor this command opened.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

Result<> check_import_record(ImportTask& record) {
  auto id = canonical_import_id(record.id);
  KIV_RETURN_IF_ERROR(id);
  record.id = std::move(*id);
  // The three parsed values are dropped: parsing serves only as a check here, and the record keeps
  // its own text.
  KIV_TRY(parse_priority(record.priority));
  KIV_TRY(parse_status(record.status));
  KIV_TRY(parse_effort(record.effort));
  // Comes before the check below, so that an empty text is not passed to canonical_import_id as an
  // id.
  if (record.parent && record.parent->empty()) record.parent.reset();
  if (record.parent) {
    auto parent = canonical_import_id(*record.parent);
    KIV_RETURN_IF_ERROR(parent);
    record.parent = std::move(*parent);
  }
  return {};
}

Result<> run_import(const CommandContext& ctx, std::string_view file) {
  auto project = open_current_project_for_write(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);

  int fd = STDIN_FILENO;
  if (file != "-") {
    std::string path(file);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The system's description alone: the path is the user's own word.
    if (fd < 0) return std::unexpected(Error(os_error_text(errno)));
  }
  // Standard input is handed over as -1, which the destructor skips; a file opened above is closed
  // on every way out.
  OwnedFd owned(fd == STDIN_FILENO ? -1 : fd);
  LineInput input(fd);
  for (;;) {
    auto line = input.next();
    KIV_RETURN_IF_ERROR(line);
    // No line at all means the end of the input, the one successful way out.
    if (!*line) return {};
    if (is_blank_line(**line)) continue;
    auto record = read_import_task(**line);
    KIV_RETURN_IF_ERROR(record);
    if (auto checked = check_import_record(*record); !checked) return checked;
    auto written = import_tasks(*project, *record);
    KIV_RETURN_IF_ERROR(written);
  }
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Import::spec() {
  return cli::command(kName, "", "Import tasks from a JSONL file",
                      {cli::positional("file", "FILE", "Path to JSONL file (- for stdin)")});
}

Import Import::read(cli::Fields& f) { return Import{f.text("file")}; }

Result<> Import::run(const CommandContext& ctx) const { return run_import(ctx, file); }

}  // namespace kiv::cmd
