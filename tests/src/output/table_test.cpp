#include "src/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

TEST(Table, ColumnsFitTheWidestCellByDisplayWidth) {
  Table table(false);
  table.set_header({"ID", "TITLE"});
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
  table.add_row({TableCell::plain("a"), TableCell::plain("one\r\ntwo\nthree")});
  table.add_row({TableCell::plain("bb"), TableCell::plain("")});
  EXPECT_EQ(table.render(),
            " a   one   \n"
            "     two   \n"
            "     three \n"
            " bb        ");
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
      EXPECT_EQ(text,
                " ID           STATUS   \n"
                " \x1b[1mkiv-0T1V2W3\x1b[0m  \x1b[38;5;11m[open]\x1b[0m   \n"
                " \x1b[1m\x1b[38;5;9mz\x1b[0m            \x1b[38;5;12m[closed]\x1b[0m ");
    }
  }
}

TEST(Table, DisplayWidth) {
  EXPECT_EQ(display_width(""), 0u);
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("\xf0\x9f\x9a\x80"), 2u);  // emoji
  EXPECT_EQ(display_width("a\xff" "b"), 3u);         // a stray byte counts one
}

}  // namespace
}  // namespace kiv
