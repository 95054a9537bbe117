/*
 * Pins the text of rendered tables byte by byte: column widths, tall and short rows, and colour
 * codes. Expected strings are written out for small tables, while the task tables are checked by
 * building the same cells in a Table and comparing its render with what write_task_table streams
 * through captured_output. The two helpers underneath, printable_ascii and display_width, are
 * tested directly at the end.
 */
#include "src/output/table.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/src/output/capture.h"

namespace kiv {
namespace {

// Each cell has a space on both sides and is padded to its column's width. The first column is 11
// wide for "kiv-0T1V2W3", so "ID" is followed by 9 spaces of padding, its own edge space and the
// next cell's. The accented "caf\xc3\xa9" is five bytes but four columns, and gets one space of
// padding to match TITLE's five. The last row ends without a newline.
TEST(Table, ColumnsFitTheWidestCellByDisplayWidth) {
  Table table(false);
  table.set_header({"ID", "TITLE"});
  // The ID cell shows "kiv-" and the last seven characters of the id.
  table.add_row({task_id_cell("01HZX3K4M5N6P7Q8R9S0T1V2W3", false), TableCell::plain("caf\xc3\xa9")});
  // Two wide characters take four columns; a combining accent takes none.
  table.add_row({TableCell::plain("x"), TableCell::plain("\xe6\x97\xa5\xe6\x9c\xac")});
  table.add_row({TableCell::plain("y"), TableCell::plain("e\xcc\x81")});
  EXPECT_EQ(table.render(),
            " ID           TITLE \n"
            " kiv-0T1V2W3  caf\xc3\xa9  \n"
            " x            \xe6\x97\xa5\xe6\x9c\xac  \n"
            " y            e\xcc\x81     ");
}

TEST(Table, MultiLineCellsMakeTallRows) {
  Table table(false);
  // Both "\r\n" and "\n" break a line, and the "\r" is dropped. The row becomes as tall as its
  // tallest cell, and the lines the other cell lacks are filled with spaces.
  table.add_row({TableCell::plain("a"), TableCell::plain("one\r\ntwo\nthree")});
  // An empty cell still takes one line.
  table.add_row({TableCell::plain("bb"), TableCell::plain("")});
  EXPECT_EQ(table.render(),
            " a   one   \n"
            "     two   \n"
            "     three \n"
            " bb        ");
}

TEST(Table, ShortRowsArePaddedToEveryColumn) {
  Table table(false);
  table.add_row({TableCell::plain("a"), TableCell::plain("bb"), TableCell::plain("c")});
  // The missing cells are filled with spaces, so this line is as wide as the full row above.
  table.add_row({TableCell::plain("dd")});
  table.add_row({TableCell::plain("\xc3\xa9"), TableCell::plain("x")});
  EXPECT_EQ(table.render(),
            " a   bb  c \n"
            " dd        \n"
            " \xc3\xa9   x     ");
}

TEST(Table, StylesOnlyWithColour) {
  for (bool colour : {false, true}) {
    Table table(colour);
    table.set_header({"ID", "STATUS"});
    table.add_row({task_id_cell("01HZX3K4M5N6P7Q8R9S0T1V2W3", colour),
                   TableCell::coloured("[open]", kBrightYellow)});
    // A styled cell in a table without colour stays plain as well.
    table.add_row({TableCell{"z", true, kBrightRed}, TableCell::coloured("[closed]", kBrightBlue)});
    std::string text = table.render();
    if (!colour) {
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
      EXPECT_EQ(text,
                " ID           STATUS   \n"
                " kiv-0T1V2W3  [open]   \n"
                " z            [closed] ");
    } else {
      // Bold comes before the foreground colour, and one reset ends both. The padding follows the
      // reset and ignores the escape bytes: "z" is still followed by 12 spaces, 10 to fill the
      // column and 2 between the cells.
      EXPECT_EQ(text,
                " ID           STATUS   \n"
                " \x1b[1mkiv-0T1V2W3\x1b[0m  \x1b[38;5;11m[open]\x1b[0m   \n"
                " \x1b[1m\x1b[38;5;9mz\x1b[0m            \x1b[38;5;12m[closed]\x1b[0m ");
    }
  }
}

// The task tables are written row by row as they are made; they must be the
// table of the same cells rendered whole.
TEST(TaskTable, MatchesTheStoredTable) {
  // Controls (an escape, DEL, a C1 control) are escaped; printable ASCII,
  // wide text and line breaks are not.
  const char* titles[] = {"plain", "two\r\nlines", "\xe6\x97\xa5\xe6\x9c\xac wide", "", "tail\n",
                          "\x1b[31mred", "del\x7f", "c1 \xc2\x9b wide \xe6\x97\xa5"};
  std::vector<Task> tasks;
  for (int i = 0; i < 3000; ++i) {
    Task task;
    // The seven digits are just the part an ID cell shows, so no two rows look alike.
    task.id = fmt::format("01HZX3K4M5N6P7Q8R9S{:07}", i);
    // 8 titles and 37 lengths have no common factor, so each title meets each length within 296
    // tasks.
    task.title = fmt::format("{} {}", titles[i % std::size(titles)], std::string(static_cast<std::size_t>(i % 37), 'x'));
    task.status = static_cast<TaskStatus>(i % 3);
    task.priority = static_cast<Priority>(i % 3);
    // Dividing by 3 first makes effort change more slowly than priority, so nine tasks in a row
    // cover the nine pairs of the two.
    task.effort = static_cast<Effort>((i / 3) % 3);
    tasks.push_back(task);
  }
  const std::vector<TaskColumn> all = {TaskColumn::kId, TaskColumn::kStatus, TaskColumn::kPriority,
                                       TaskColumn::kEffort, TaskColumn::kTitle};
  const std::vector<TaskColumn> some = {TaskColumn::kId, TaskColumn::kTitle};
  for (bool colour : {false, true}) {
    for (bool header : {false, true}) {
      for (const auto* columns : {&all, &some}) {
        Table table(colour);
        if (header) {
          std::vector<std::string> names;
          for (TaskColumn column : *columns) {
            const char* name[] = {"ID", "STATUS", "PRIORITY", "EFFORT", "TITLE"};
            // The enumerator's value is the index, so these names must stay in the order
            // TaskColumn declares its columns.
            names.push_back(name[static_cast<int>(column)]);
          }
          table.set_header(names);
        }
        for (const Task& task : tasks) {
          std::vector<TableCell> cells;
          for (TaskColumn column : *columns) {
            switch (column) {
              case TaskColumn::kId: cells.push_back(task_id_cell(task.id, colour)); break;
              case TaskColumn::kStatus: cells.push_back(status_cell(task.status, colour)); break;
              case TaskColumn::kPriority: cells.push_back(priority_cell(task.priority, colour)); break;
              case TaskColumn::kEffort: cells.push_back(effort_cell(task.effort, colour)); break;
              case TaskColumn::kTitle: cells.push_back(TableCell::plain(task.title)); break;
            }
          }
          table.add_row(std::move(cells));
        }
        // render leaves out the newline after the last row, while write_task_table writes it.
        const std::string whole = table.render() + "\n";
        // Guards the test itself: with less output, the comparison below would not show whether
        // rows survive the passage from one chunk to the next.
        ASSERT_GT(whole.size(), 2 * ChunkedOutput::kChunkBytes);  // several chunks
        EXPECT_EQ(captured_output([&](ChunkedOutput& out) { write_task_table(tasks, *columns, header, colour, out); }),
                  whole)
            << "colour " << colour << " header " << header << " columns " << columns->size();
      }
    }
  }
  // No tasks, no table: not even the header.
  EXPECT_EQ(captured_output([&](ChunkedOutput& out) { write_task_table({}, all, true, false, out); }), "");
}

// Every byte value, alone and at each place of texts long enough to be
// read a word at a time, is printable exactly when it lies in 0x20..0x7E.
TEST(Table, PrintableAsciiIsTheRangeOfSpaceToTilde) {
  for (int b = 0; b < 256; ++b) {
    const bool printable = b >= 0x20 && b <= 0x7E;
    const char byte = static_cast<char>(b);
    EXPECT_EQ(printable_ascii(std::string(1, byte)), printable) << b;
    // With words of eight bytes these are one word, one word and a byte, two words and a byte, and
    // five words, so the odd byte falls both inside words and in the tail.
    for (std::size_t len : {8u, 9u, 17u, 40u}) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string text(len, 'a');
        text[at] = byte;
        // The filler is printable, so the answer hangs on the one byte. ASSERT stops at the first
        // mismatch instead of reporting thousands.
        ASSERT_EQ(printable_ascii(text), printable) << b << " at " << at << " of " << len;
      }
    }
  }
  EXPECT_TRUE(printable_ascii(""));
  EXPECT_TRUE(printable_ascii(" ~ ~ ~ ~ ~ ~"));
}

TEST(Table, DisplayWidth) {
  EXPECT_EQ(display_width(""), 0u);
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("\xf0\x9f\x9a\x80"), 2u);  // emoji
  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(display_width("a\xff" "b"), 3u);         // a stray byte counts one
}

}  // namespace
}  // namespace kiv
