/*
 * Pins the exact text of the error report and the escape sequences behind its colours. Each report
 * is written to a stream in memory and compared as a whole string, so a change to a prefix, a
 * colour or the order of the layers fails here.
 */
#include "src/cli/entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kiv {
namespace {

std::string report(const Error& error, const TermStyle& style) {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  write_error_report(out, error, style);
  // The stream has to be closed before the buffer is read: open_memstream sets data and size only
  // on a flush or close. The buffer then belongs to the caller, hence the free below.
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

TEST(ErrorReport, OneLinePerLayerOutermostFirst) {
  Error bare("task 'x' not found");
  EXPECT_EQ(report(bare, kPlainStyle), "error: task 'x' not found\n");

  Error deep = Error("disk full")
                   .context("failed to write '/tmp/a'")
                   .context("failed to persist delta")
                   .context("cannot close task");
  EXPECT_EQ(report(deep, kPlainStyle),
            "error: cannot close task\n"
            "caused by: failed to persist delta\n"
            "caused by: failed to write '/tmp/a'\n"
            "caused by: disk full\n");
  EXPECT_EQ(report(Error("inner").context("outer"), kColouredStyle),
            "\x1b[31merror:\x1b[0m outer\n\x1b[31mcaused by:\x1b[0m inner\n");
}

TEST(TermStyleSets, ColouredAndPlain) {
  const TermStyle& c = kColouredStyle;
  EXPECT_EQ(std::string(c.red) + std::string(c.green) + std::string(c.yellow) +
                std::string(c.blue) + std::string(c.bold) + std::string(c.reset),
            "\x1b[31m\x1b[32m\x1b[33m\x1b[34m\x1b[1m\x1b[0m");
  const TermStyle& p = kPlainStyle;
  for (auto field : {p.red, p.green, p.yellow, p.blue, p.bold, p.reset}) EXPECT_TRUE(field.empty());
}

}  // namespace
}  // namespace kiv
