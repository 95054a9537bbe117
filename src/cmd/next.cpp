/*
 * Ranks the tasks that are not deleted and renders the result as one string, which is written in a
 * single call. `run_next` parses the mode, loads and ranks; `render_next` then picks JSON or table
 * from its arguments alone, without touching the project. The ids declared in `spec` are the keys
 * that `read` looks up, so the two must change together.
 */
#include "src/cmd/next.h"

#include <cstdio>

#include <fmt/format.h>

#include "src/db/project.h"
#include "src/db/tasks.h"
#include "src/json/json.h"
#include "src/keep_until_exit.h"
#include "src/output/table.h"

namespace kiv {
namespace {

// Spells out the formula with the candidate's own numbers but does not evaluate it: the result
// shown is `c.score` as ranked. A change to the scoring formula has to be repeated here. For
// impact, a downstream score of 3, priority weight 2 and effort weight 1 read as (3.00 + 1.00) ×
// 2.00 / 1.00^0.25 = 8.00.
std::string equation(ScoreMode mode, const ScoredCandidate& c) {
  // U+00D7 multiplication sign, U+00B2 superscript two.
  if (mode == ScoreMode::Impact) {
    return fmt::format("({:.2f} + 1.00) \u00d7 {:.2f} / {:.2f}^0.25 = {:.2f}", c.downstream_score,
                       c.priority_weight, c.effort_weight, c.score);
  }
  return fmt::format("({:.2f} \u00d7 0.25 + 1.00) \u00d7 {:.2f} / {:.2f}\u00b2 = {:.2f}", c.downstream_score,
                     c.priority_weight, c.effort_weight, c.score);
}

}  // namespace

// Numbers go in unrounded, unlike the two decimals of the table. `nlohmann::json` objects sort
// their keys, so the order of these assignments does not affect the output.
nlohmann::json scored_candidate_json(std::size_t rank, const ScoredCandidate& c) {
  nlohmann::json row = nlohmann::json::object();
  row["direct_unblocked"] = c.direct_unblocked;
  row["downstream_score"] = c.downstream_score;
  row["effort"] = c.effort;
  row["effort_weight"] = c.effort_weight;
  row["id"] = c.id;
  row["priority"] = c.priority;
  row["priority_weight"] = c.priority_weight;
  row["rank"] = static_cast<std::uint64_t>(rank);
  row["score"] = c.score;
  row["title"] = c.title;
  row["total_unblocked"] = c.total_unblocked;
  return row;
}

std::string render_next(const std::vector<ScoredCandidate>& ranked, ScoreMode mode, bool verbose, bool json,
                        bool colour) {
  if (ranked.empty()) return json ? "[]\n" : "No open tasks.\n";
  std::string out;
  if (json) {
    out += '[';
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      if (i > 0) out += ',';
      write_json(scored_candidate_json(i + 1, ranked[i]), out);
    }
    out += "]\n";
    return out;
  }
  Table table(colour);
  table.set_header({"#", "ID", "SCORE", "TITLE"});
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const ScoredCandidate& c = ranked[i];
    table.add_row({TableCell::plain(fmt::format("{}", i + 1)), TableCell{c.id, colour, std::nullopt},
                   TableCell::plain(fmt::format("{:.2f}", c.score)), TableCell::plain(c.title)});
  }
  out += table.render();
  out += '\n';
  // `verbose` matters only for the table; the JSON branch has already returned and carries the
  // same signals as fields.
  if (!verbose) return out;
  out += fmt::format("\nmode: {}\n", score_mode_word(mode));
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const ScoredCandidate& c = ranked[i];
    // The plural follows the total alone: 1 gives "1 task", while 0 and 3 give "0 tasks" and "3
    // tasks".
    out += fmt::format("\n{}. {}\n   {}\n   Unblocks: {} {} ({} directly)\n", i + 1, c.id, equation(mode, c),
                       c.total_unblocked, c.total_unblocked == 1 ? "task" : "tasks", c.direct_unblocked);
  }
  return out;
}

Result<> run_next(const CommandContext& ctx, std::string_view mode_word, bool verbose,
                  std::size_t limit) {
  auto mode = parse_score_mode(mode_word);
  if (!mode) return fail("invalid mode '{}': expected impact or effort", mode_word);
  auto project = open_current_project_to_read(ctx.dir, ctx.project, ctx.read);
  KIV_RETURN_IF_ERROR(project);
  // The ranking shows ids, titles and words, never the type or a time.
  auto tasks = load_tasks(*project, false,
                          TaskParts{.labels = false, .logs = false, .description = false, .type_and_updated_at = false});
  KIV_RETURN_IF_ERROR(tasks);
  auto ranked = rank_candidates(*tasks, *mode, limit);
  // With `ctx.json` the `&&` stops early, so `table_colour()` is not even asked.
  std::string out = render_next(ranked, *mode, verbose, ctx.json, !ctx.json && table_colour());
  std::fwrite(out.data(), 1, out.size(), ctx.out);
  // Must come last, since both objects are moved from here.
  keep_until_exit(std::move(*project), std::move(*tasks));
  return {};
}

}  // namespace kiv

namespace kiv::cmd {

cli::CommandSpec Next::spec() {
  using namespace cli;
  // The default is text, as if typed by the user, and reaches `read` through `f.count` as a
  // number.
  ArgSpec limit{.id = "limit",
                .short_name = 'n',
                .long_name = "limit",
                .value_name = "LIMIT",
                .kind = ArgKind::kCount,
                .default_value = "5",
                .help = "Maximum number of results"};
  return command(
      kName, "", "Recommend next task(s) to work on",
      {
          with_default(
              text("mode", 'm', "mode", "MODE", "Scoring strategy: impact (default) or effort"),
              "impact"),
          flag("verbose", 'v', "verbose", "VERBOSE", "Show signal breakdown and equation"),
          limit,
      });
}

Next Next::read(cli::Fields& f) {
  return Next{.mode = f.text("mode"), .verbose = f.flag("verbose"), .limit = f.count("limit")};
}

Result<> Next::run(const CommandContext& ctx) const { return run_next(ctx, mode, verbose, limit); }

}  // namespace kiv::cmd
