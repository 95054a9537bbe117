#include "src/output/table.h"

#include "src/text/utf8.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <iterator>

#include <fmt/format.h>

#include "src/db/tasks.h"
#include "src/output/term_style.h"
#include "src/text/display_width.h"

namespace kiv {
namespace {

// What the renderer reads of a cell; the text is borrowed. `ascii` says
// the text is known to be one line of printable ASCII, so that the
// renderer need not look at it to measure it.
struct CellView {
  std::string_view text;
  bool bold = false;
  std::optional<std::uint8_t> foreground;
  bool ascii = false;
};

CellView plain_view(std::string_view text) { return CellView{text, false, std::nullopt}; }
CellView ascii_view(std::string_view text) { return CellView{text, false, std::nullopt, true}; }

CellView view_of(const TableCell& cell) { return CellView{cell.text, cell.bold, cell.foreground}; }

TableCell cell_of(const CellView& view) { return TableCell{std::string(view.text), view.bold, view.foreground}; }

// The styled cells of the task tables, with the texts they borrow from
// the task or from the enum words.
// Requires: `word` is one of the enum words, which are printable ASCII.
CellView styled_word(std::string_view word, std::uint8_t colour_code, bool colour) {
  return CellView{word, false, colour ? std::optional<std::uint8_t>(colour_code) : std::nullopt, true};
}

// "[open]", "[in_progress]", "[closed]".
std::string_view bracketed_status(TaskStatus status) {
  static const std::array<std::string, 3> texts = [] {
    std::array<std::string, 3> out;
    for (TaskStatus each : {TaskStatus::Open, TaskStatus::InProgress, TaskStatus::Closed}) {
      out[static_cast<std::size_t>(each)] = fmt::format("[{}]", status_word(each));
    }
    return out;
  }();
  return texts[static_cast<std::size_t>(status)];
}

CellView status_view(TaskStatus status, bool colour) {
  return styled_word(bracketed_status(status), kBrightYellow, colour);
}
CellView priority_view(Priority priority, bool colour) {
  return styled_word(priority_word(priority), kBrightRed, colour);
}
CellView effort_view(Effort effort, bool colour) { return styled_word(effort_word(effort), kBrightBlue, colour); }
// Borrows `display_id`, the task's display id.
CellView task_id_view(std::string_view display_id, bool colour) { return CellView{display_id, colour, std::nullopt}; }

// The lines of a cell's text, split at line breaks; a "\r" before a "\n"
// belongs to the break. Text without a break is one line, the empty text
// included.
class CellLines {
 public:
  explicit CellLines(std::string_view text) : rest_(text) {}

  // Whether every line has been taken.
  bool done() const { return !rest_.has_value(); }

  // The next line, or the empty text once every line has been taken.
  std::string_view next() {
    if (!rest_) return {};
    std::size_t end = rest_->find('\n');
    std::string_view line = rest_->substr(0, end);
    if (end == std::string_view::npos) {
      rest_.reset();
    } else {
      rest_->remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return line;
  }

 private:
  std::optional<std::string_view> rest_;
};

// Lays out and writes rows that `rows` hands over one at a time. A row
// source has `size()`, the number of rows (the header, if any, first), and
// `row(i)`, the cells of row i, valid until the next call; every row is
// asked for twice, once to measure the columns and once to write it.
template <class Rows>
class Renderer {
 public:
  Renderer(Rows& rows, bool colour) : rows_(rows), colour_(colour) { measure(); }

  // The bytes of the lines without styles, the line breaks between them
  // included.
  std::size_t plain_size() const { return lines_ == 0 ? 0 : lines_ * line_bytes_ - 1; }

  // Appends the lines joined by "\n", without a final line break, calling
  // `row_done()` after each row.
  template <class RowDone>
  void write(std::string& out, RowDone row_done) {
    std::vector<CellLines> cells;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      std::span<const CellView> row = rows_.row(r);
      if (plain_rows_[r]) {
        // One line of printable ASCII in every cell, as measured.
        if (r > 0) out += '\n';
        if (!colour_) {
          write_plain_line(row, out);
          row_done();
          continue;
        }
        std::size_t spaces = 1;
        for (std::size_t c = 0; c < widths_.size(); ++c) {
          out.append(spaces, ' ');
          std::size_t width = 0;
          if (c < row.size()) {
            write_text(row[c], row[c].text, out);
            width = row[c].text.size();
          }
          spaces = widths_[c] - width + 2;
        }
        out.append(spaces - 1, ' ');
        row_done();
        continue;
      }
      cells.clear();
      for (const CellView& cell : row) cells.emplace_back(cell.text);
      // A row is as tall as its tallest cell; shorter cells go on empty.
      for (bool more = true, first = true; more; first = false) {
        if (r > 0 || !first) out += '\n';
        more = false;
        // The spaces due before the next text: the padding of the cell
        // before it and the space on each side of the column gap.
        std::size_t spaces = 1;
        for (std::size_t c = 0; c < widths_.size(); ++c) {
          out.append(spaces, ' ');
          std::string_view text;
          if (c < row.size()) {
            text = cells[c].next();
            more = more || !cells[c].done();
            write_text(row[c], text, out);
          }
          spaces = widths_[c] - display_width(text) + 2;
        }
        out.append(spaces - 1, ' ');
      }
      row_done();
    }
  }

 private:
  void measure() {
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      std::span<const CellView> row = rows_.row(r);
      if (row.size() > widths_.size()) widths_.resize(row.size(), 0);
      std::size_t height = 1;
      bool plain = true;
      for (std::size_t c = 0; c < row.size(); ++c) {
        // Most cells are one line of ASCII.
        if (row[c].ascii || printable_ascii(row[c].text)) {
          widths_[c] = std::max(widths_[c], row[c].text.size());
          continue;
        }
        plain = false;
        CellLines lines(row[c].text);
        std::size_t count = 0;
        while (!lines.done()) {
          widths_[c] = std::max(widths_[c], display_width(lines.next()));
          ++count;
        }
        height = std::max(height, count);
      }
      plain_rows_.push_back(plain);
      lines_ += height;
    }
    line_bytes_ = 1;
    for (std::size_t w : widths_) line_bytes_ += w + 2;
  }

  // A row of one-line ASCII cells without styles: the padded line is laid
  // down in spaces and each text copied to its column.
  void write_plain_line(std::span<const CellView> row, std::string& out) const {
    const std::size_t at = out.size();
    out.append(line_bytes_ - 1, ' ');
    char* line = out.data() + at;
    std::size_t column = 1;
    for (std::size_t c = 0; c < widths_.size(); ++c) {
      if (c < row.size()) std::memcpy(line + column, row[c].text.data(), row[c].text.size());
      column += widths_[c] + 2;
    }
  }

  // Styled only where there is text to style.
  void write_text(const CellView& cell, std::string_view text, std::string& out) const {
    const bool styled = colour_ && !text.empty() && (cell.bold || cell.foreground.has_value());
    if (styled) {
      if (cell.bold) out += "\x1b[1m";
      if (cell.foreground) fmt::format_to(std::back_inserter(out), "\x1b[38;5;{}m", *cell.foreground);
    }
    out += text;
    if (styled) out += "\x1b[0m";
  }

  Rows& rows_;
  bool colour_;
  std::vector<std::size_t> widths_;
  // Per row: every cell one line of printable ASCII, whose width is its size.
  std::vector<bool> plain_rows_;
  std::size_t lines_ = 0;
  std::size_t line_bytes_ = 0;  // of a line without styles, its break included
};

// The rows of a `Table`, which holds them.
class StoredRows {
 public:
  StoredRows(const std::optional<std::vector<TableCell>>& header, const std::vector<std::vector<TableCell>>& rows)
      : header_(header), rows_(rows) {}

  std::size_t size() const { return (header_ ? 1 : 0) + rows_.size(); }
  std::span<const CellView> row(std::size_t i) {
    const std::vector<TableCell>& cells = header_ && i == 0 ? *header_ : rows_[header_ ? i - 1 : i];
    views_.clear();
    for (const TableCell& cell : cells) views_.push_back(view_of(cell));
    return views_;
  }

 private:
  const std::optional<std::vector<TableCell>>& header_;
  const std::vector<std::vector<TableCell>>& rows_;
  std::vector<CellView> views_;
};

std::string_view column_name(TaskColumn column) {
  switch (column) {
    case TaskColumn::kId: return "ID";
    case TaskColumn::kStatus: return "STATUS";
    case TaskColumn::kPriority: return "PRIORITY";
    case TaskColumn::kEffort: return "EFFORT";
    case TaskColumn::kTitle: return "TITLE";
  }
  return "";
}

// The rows of a task table, made from the tasks once, since the renderer
// asks for every row twice; the cells borrow the tasks' texts.
class TaskRows {
 public:
  TaskRows(std::span<const Task* const> tasks, std::span<const TaskColumn> columns, bool header, bool colour)
      : header_(header), task_count_(tasks.size()), columns_(columns.size()) {
    const std::size_t rows = size();
    views_.resize(rows * columns_);
    // Reserved whole: the id cells view the short ids in place.
    display_ids_.reserve(tasks.size());
    if (header_) {
      for (std::size_t c = 0; c < columns_; ++c) views_[c] = ascii_view(column_name(columns[c]));
    }
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      const Task& task = *tasks[t];
      CellView* cells = views_.data() + (t + (header_ ? 1 : 0)) * columns_;
      for (std::size_t c = 0; c < columns_; ++c) {
        switch (columns[c]) {
          case TaskColumn::kId:
            cells[c] = task_id_view(display_ids_.emplace_back(ShortId(task.id).text()), colour);
            // A task's id is a canonical ULID, printable ASCII throughout.
            cells[c].ascii = true;
            break;
          case TaskColumn::kStatus: cells[c] = status_view(task.status, colour); break;
          case TaskColumn::kPriority: cells[c] = priority_view(task.priority, colour); break;
          case TaskColumn::kEffort: cells[c] = effort_view(task.effort, colour); break;
          case TaskColumn::kTitle:
            // Printable ASCII holds no control, so most titles are looked
            // at once, for both questions.
            if (printable_ascii(task.title)) {
              cells[c] = ascii_view(task.title);
            } else if (has_controls(task.title, true)) {
              cells[c] = plain_view(escaped_titles_.emplace_back(escape_controls(task.title, true)));
            } else {
              cells[c] = plain_view(task.title);
            }
            break;
        }
      }
    }
  }

  std::size_t size() const { return (header_ ? 1 : 0) + task_count_; }
  std::span<const CellView> row(std::size_t i) const { return {views_.data() + i * columns_, columns_}; }

 private:
  bool header_;
  std::size_t task_count_;
  std::size_t columns_;
  std::vector<CellView> views_;            // row by row
  std::vector<std::string> display_ids_;   // of each task, when the table shows them
  std::deque<std::string> escaped_titles_;  // of the titles that had to be escaped
};

}  // namespace

void Table::set_header(std::vector<std::string> names) {
  std::vector<TableCell> cells;
  cells.reserve(names.size());
  for (auto& name : names) cells.push_back(TableCell::plain(std::move(name)));
  header_ = std::move(cells);
}

void Table::add_row(std::vector<TableCell> cells) {
  for (TableCell& cell : cells) {
    if (has_controls(cell.text, true)) cell.text = escape_controls(cell.text, true);
  }
  rows_.push_back(std::move(cells));
}

std::string Table::render() const {
  StoredRows rows(header_, rows_);
  Renderer renderer(rows, colour_);
  std::string out;
  out.reserve(renderer.plain_size());
  renderer.write(out, [] {});
  return out;
}

void write_task_table(std::span<const Task> tasks, std::span<const TaskColumn> columns, bool header,
                      bool colour, ChunkedOutput& out) {
  write_task_table_in_order(task_pointers(tasks), columns, header, colour, out);
}

void write_task_table_in_order(std::span<const Task* const> order, std::span<const TaskColumn> columns, bool header,
                               bool colour, ChunkedOutput& out) {
  if (order.empty()) return;
  TaskRows rows(order, columns, header, colour);
  Renderer renderer(rows, colour);
  renderer.write(out.text(), [&] { out.flush_if_full(); });
  out.text() += '\n';
}

TableCell task_id_cell(std::string_view task_id, bool colour) {
  const std::string display_id = ShortId(task_id).text();
  return cell_of(task_id_view(display_id, colour));
}

TableCell status_cell(TaskStatus status, bool colour) { return cell_of(status_view(status, colour)); }
TableCell priority_cell(Priority priority, bool colour) { return cell_of(priority_view(priority, colour)); }
TableCell effort_cell(Effort effort, bool colour) { return cell_of(effort_view(effort, colour)); }

bool table_colour() { return colour_enabled(STDOUT_FILENO); }

}  // namespace kiv
