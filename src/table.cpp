/*
 * Lays out cells of text as aligned columns and builds the coloured cells for task listings.
 * Rendering first splits cells into lines and finds each column's widest line, then writes the
 * rows with padding counted in terminal columns, not bytes. The split lines are views into the
 * table's own cells, so they serve only within one render call. Colour is decided twice: the cell
 * helpers set the style, and the table's own switch decides whether it is written.
 */
#include "src/table.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

#include "src/db/tasks.h"
#include "src/term_style.h"

namespace kiv {
namespace {

// A cell's text split at line breaks; a "\r" before a "\n" belongs to the
// break.
std::vector<std::string_view> cell_lines(std::string_view text) {
  // Yields at least one line, even for empty text. "a\r\nb\n" gives "a", "b" and "": the break at
  // the end opens a last, empty line. A "\r" at the very end of the text stays, as no "\n" follows
  // it.
  std::vector<std::string_view> lines;
  for (;;) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A cell cut into its lines; a cell of one line (the common case) keeps
// it without a vector.
struct Laid {
  // Points into the table, as the views below do, so rows must not change while a Laid is in use.
  const TableCell* cell;
  std::string_view first;
  std::vector<std::string_view> more;

  std::size_t size() const { return 1 + more.size(); }
  std::string_view line(std::size_t i) const { return i == 0 ? first : more[i - 1]; }
};

Laid lay_cell(const TableCell& cell) {
  std::vector<std::string_view> lines = cell.text.find('\n') == std::string::npos
                                            ? std::vector<std::string_view>{}
                                            : cell_lines(cell.text);
  // Empty here means that the text has no line break, because cell_lines never returns an empty
  // vector.
  if (lines.empty()) {
    std::string_view text = cell.text;
    return Laid{&cell, text, {}};
  }
  std::string_view first = lines.front();
  // For "x\ny\nz", first is "x", more keeps "y" and "z", and size() is 3.
  lines.erase(lines.begin());
  return Laid{&cell, first, std::move(lines)};
}

}  // namespace

std::size_t display_width(std::string_view text) {
  // Printable ASCII is one column a byte; anything else goes through the
  // Unicode tables.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return text.size();
  std::size_t width = 0;
  auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t code_point = 0;
    utf8proc_ssize_t used = utf8proc_iterate(bytes, left, &code_point);
    // Bytes that are not valid UTF-8 count one column each and are stepped over singly, which also
    // keeps the loop moving.
    if (used <= 0) {
      ++width;
      ++bytes;
      --left;
      continue;
    }
    int columns = utf8proc_charwidth(code_point);
    // Combining marks add nothing and wide characters add two: "e" followed by U+0301 measures 1,
    // and a three-byte CJK ideograph measures 2.
    if (columns > 0) width += static_cast<std::size_t>(columns);
    bytes += used;
    left -= used;
  }
  return width;
}

// Replaces any earlier header. Names become plain cells, so the header is never styled.
void Table::set_header(std::vector<std::string> names) {
  std::vector<TableCell> cells;
  cells.reserve(names.size());
  for (auto& name : names) cells.push_back(TableCell::plain(std::move(name)));
  header_ = std::move(cells);
}

void Table::add_row(std::vector<TableCell> cells) { rows_.push_back(std::move(cells)); }

// The header is laid out as an ordinary first row, so it counts towards the column widths. Lines
// are joined by "\n" with none after the last, and a table without header and rows gives an empty
// string.
std::string Table::render() const {
  std::vector<std::vector<Laid>> laid;
  laid.reserve(rows_.size() + 1);
  auto lay = [&](const std::vector<TableCell>& row) {
    std::vector<Laid> cells;
    cells.reserve(row.size());
    for (const auto& cell : row) cells.push_back(lay_cell(cell));
    laid.push_back(std::move(cells));
  };
  if (header_) lay(*header_);
  for (const auto& row : rows_) lay(row);

  std::vector<std::size_t> widths;
  for (const auto& row : laid) {
    // Rows may differ in length; the longest one sets the number of columns.
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c) {
      for (std::size_t l = 0; l < row[c].size(); ++l) widths[c] = std::max(widths[c], display_width(row[c].line(l)));
    }
  }

  // Room for the plain text at once: the output of a long listing is large,
  // and growing it step by step would copy it over and over.
  std::size_t line_bytes = 1;
  // Each column takes its width plus a space on either side, and the initial 1 is the line break:
  // widths 3 and 5 give 1 + 5 + 7 = 13. Multibyte text and colour codes can exceed this, and the
  // string then grows as usual.
  for (std::size_t w : widths) line_bytes += w + 2;
  std::size_t lines = 0;
  for (const auto& row : laid) {
    std::size_t height = 1;
    for (const auto& cell : row) height = std::max(height, cell.size());
    lines += height;
  }
  std::string out;
  out.reserve(lines * line_bytes);
  bool first_line = true;
  for (const auto& row : laid) {
    std::size_t height = 1;
    for (const auto& cell : row) height = std::max(height, cell.size());
    for (std::size_t l = 0; l < height; ++l) {
      if (!first_line) out += '\n';
      first_line = false;
      // Runs over all columns, not just the row's own cells, so short rows and cells with fewer
      // lines are filled with spaces and later columns stay aligned.
      for (std::size_t c = 0; c < widths.size(); ++c) {
        std::string_view text;
        const TableCell* cell = nullptr;
        if (c < row.size()) {
          cell = row[c].cell;
          if (l < row[c].size()) text = row[c].line(l);
        }
        out += ' ';
        bool styled = colour_ && cell != nullptr && !text.empty() &&
                      (cell->bold || cell->foreground.has_value());
        if (styled) {
          if (cell->bold) out += "\x1b[1m";
          if (cell->foreground) out += fmt::format("\x1b[38;5;{}m", *cell->foreground);
        }
        out += text;
        // The reset comes before the padding, so the style covers only the text.
        if (styled) out += "\x1b[0m";
        // Cannot wrap below zero: the column width is the maximum over these same lines. Escape
        // codes are left out of the measure because they take no columns.
        out.append(widths[c] - display_width(text), ' ');
        out += ' ';
      }
    }
  }
  return out;
}

TableCell task_id_cell(std::string_view task_id, bool colour) {
  // The colour flag is used as the bold flag; ids get no foreground colour.
  return TableCell{ShortId(task_id).text(), colour, std::nullopt};
}

namespace {
TableCell word_cell(std::string text, std::uint8_t colour_code, bool colour) {
  TableCell cell = TableCell::plain(std::move(text));
  if (colour) cell.foreground = colour_code;
  return cell;
}
}  // namespace

TableCell status_cell(TaskStatus status, bool colour) {
  // The brackets are part of the cell's text, so they are coloured and count towards the width.
  return word_cell(fmt::format("[{}]", status_word(status)), kBrightYellow, colour);
}

TableCell priority_cell(Priority priority, bool colour) {
  return word_cell(std::string(priority_word(priority)), kBrightRed, colour);
}

TableCell effort_cell(Effort effort, bool colour) {
  return word_cell(std::string(effort_word(effort)), kBrightBlue, colour);
}

// The answer holds for standard output only, so it suits tables that are written there.
bool table_colour() { return colour_enabled(STDOUT_FILENO); }

}  // namespace kiv
