/*
 * Turns the words for priority and effort into their enum values by exact, case-sensitive
 * comparison, so "High" fails with "invalid priority 'High'" and an empty word fails too.
 */
#include "src/cmd/task_args.h"

namespace kiv {

Result<Priority> parse_priority(std::string_view word) {
  if (word == "high") return Priority::High;
  if (word == "medium") return Priority::Medium;
  if (word == "low") return Priority::Low;
  return fail("invalid priority '{}'", word);
}

Result<Effort> parse_effort(std::string_view word) {
  if (word == "low") return Effort::Low;
  if (word == "medium") return Effort::Medium;
  if (word == "high") return Effort::High;
  return fail("invalid effort '{}'", word);
}

}  // namespace kiv
