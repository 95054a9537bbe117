// The borderless terminal table of the task commands.
//
// No frame, rule or column separator is drawn. Every column is as wide as
// the display width of its widest cell (East Asian wide characters count
// two, combining marks none); cells are left-aligned and padded with one
// space on each side. A cell's text is split at line breaks into lines of
// its row, so a row is as tall as its tallest cell. Nothing is fitted,
// wrapped or cut to the terminal's width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/text/display_width.h"
#include "src/output/chunked_output.h"
#include "src/db/task.h"

namespace kiv {

// Foreground colours of the terminal's 256-colour palette.
inline constexpr std::uint8_t kBrightRed = 9;
inline constexpr std::uint8_t kBrightYellow = 11;
inline constexpr std::uint8_t kBrightBlue = 12;

struct TableCell {
  std::string text;
  bool bold = false;
  std::optional<std::uint8_t> foreground;  // a palette colour

  static TableCell plain(std::string text) { return TableCell{std::move(text), false, std::nullopt}; }
  static TableCell coloured(std::string text, std::uint8_t colour) {
    return TableCell{std::move(text), false, colour};
  }
};

class Table {
 public:
  // With `colour` off no escape sequence is written, whatever the cells ask.
  explicit Table(bool colour) : colour_(colour) {}

  // The header row: the column names as plain cells.
  void set_header(std::vector<std::string> names);
  // Appends a row; rows may hold fewer cells than others (the missing ones
  // are empty).
  void add_row(std::vector<TableCell> cells);

  // Whether the table has no row besides the header.
  bool empty() const { return rows_.empty(); }

  // The rendered lines joined by "\n", without a final line break. Every
  // line holds every column, padding included.
  std::string render() const;

 private:
  bool colour_;
  std::optional<std::vector<TableCell>> header_;
  std::vector<std::vector<TableCell>> rows_;
};

// The ID cell of the task tables: the task's display id ("kiv-" and the
// id's last 7 characters), bold when `colour` is set.
TableCell task_id_cell(std::string_view task_id, bool colour);

// The other styled cells of the task tables: "[status]" in bright yellow,
// the priority word in bright red, the effort word in bright blue; plain
// when `colour` is off.
TableCell status_cell(TaskStatus status, bool colour);
TableCell priority_cell(Priority priority, bool colour);
TableCell effort_cell(Effort effort, bool colour);

// The columns of the task tables, headed by "ID", "STATUS", "PRIORITY",
// "EFFORT", "TITLE"; their cells are the styled cells above and the plain
// title.
enum class TaskColumn { kId, kStatus, kPriority, kEffort, kTitle };

// Writes a task table to `out`: a header row of the column names when
// `header` is set, then one row per task in order, then a line break; the
// lines are those `Table::render` gives for the same cells. Writes nothing
// for no tasks. The cells borrow the tasks' texts, so no copy of them is
// held; the text goes to `out`'s stream a chunk at a time, and the caller
// flushes what is left.
void write_task_table(std::span<const Task> tasks, std::span<const TaskColumn> columns, bool header,
                      bool colour, ChunkedOutput& out);
// The same for the tasks `order` points to, in that order, which lets a
// caller print tasks in an order of its own without moving them.
void write_task_table_in_order(std::span<const Task* const> order, std::span<const TaskColumn> columns, bool header,
                               bool colour, ChunkedOutput& out);

// Whether the task tables of a command get colour: standard output is a
// terminal and NO_COLOR is absent (any value, even empty, turns it off).
bool table_colour();

}  // namespace kiv
