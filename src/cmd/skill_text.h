// The agent skill file that `kiv skill` installs, byte for byte.
#pragma once

#include <string_view>

namespace kiv {

// Holds the complete contents of the installed SKILL.md as one compile-time string, which
// `run_skill` writes out unchanged. The raw literal needs its `skill` delimiter: the shell
// examples inside contain a parenthesis followed by a quote, which would end a raw string without
// one. The front matter starts right after the opening parenthesis, so that `---` is the first
// line of the file, and the line feed before the closing delimiter ends its last line. Backslashes
// and quotes stand for themselves. Nothing checks the commands and flags described here against
// the code, so a change to them must be repeated here by hand.
inline constexpr std::string_view SKILL_TEXT = R"skill(---
name: managing-tasks-with-kiv
description: Manages tasks with the kiv command-line tracker. Use it when tracking work items, creating todos or managing task dependencies, or when the user mentions kiv, tasks or todos in a project that uses kiv. Do not read it when the project plainly uses another tracker or the user does not name kiv.
---

Note on quoting: when a description goes through a here-document, put single quotes around its delimiter (`<<'EOF'`), so that the shell leaves backticks, `$` and backslashes inside Markdown alone.

## Projects and initialisation

kiv keeps its data centrally, under ~/.local/share/kiv/, and never inside the working directory. Every project is a named Quib CRDT document: a base snapshot plus one small delta file per write, so that two copies of one project can always be merged.

A working directory is tied to a project by a binding. `kiv project init <name>` creates a project and binds the current directory to it; `kiv project bind <name>` binds the current directory to a project that exists already. A command finds its project through the binding of the current directory or of its nearest bound ancestor: the canonical path is compared with the bound paths component by component, and the longest match wins. `--project <name>` or the KIV_PROJECT environment variable names a project explicitly and overrides any binding.

Working on several machines: initialise the project on one machine only. On the others, bring it over with `kiv sync`: one side runs `kiv sync` and prints a short code, the other runs `kiv sync <code>` and receives a full copy, which is bound to no directory: bind it there with `kiv project bind <name>`. All copies then share one project identity, and later syncs exchange only the missing changes. Two projects initialised separately under the same name are different projects and do not sync.

```bash
kiv project init webshop              # create a project, bind this directory
kiv project bind webshop              # bind another directory to it
kiv project list                      # every project in central storage
kiv sync                              # machine A: prints a code such as 7-guitarist-revenge
kiv sync 7-guitarist-revenge          # machine B: joins with that code
kiv project bind webshop              # machine B: bind the received project here
kiv --project webshop list            # one command against another project
KIV_PROJECT=webshop kiv ready         # the same through the environment
```

## General reference

The commands below are used less often; they are here for reference.

Task ids are ULIDs of 26 characters. Every command accepts the short id that tables print (`kiv-` followed by the id's last 7 characters) or any ending of the id that is unique in the project; an ending shared by two tasks is refused as ambiguous, so add characters until it is unique.

Deletion is soft: `rm` sets `deleted_at` and closes the task. Deleted tasks disappear from `list`, `ready` and `next`, but `show` still prints them and `export` still writes them.

```bash
kiv rm kiv-3F9K2QA                    # delete one task
kiv rm kiv-3F9K2QA kiv-8M1X0BD        # delete several
kiv rm --recursive kiv-7HQ4C2Z        # a task with subtasks: delete the whole subtree
kiv rm --force kiv-3F9K2QA            # no warnings about dependents becoming unblocked
kiv list                              # every task that is not deleted
kiv list -s in_progress               # by status: open, in_progress, closed
kiv list -p high                      # by priority
kiv list -e low                       # by effort
kiv list -l backend                   # by label (exact, case-sensitive)
kiv label add kiv-3F9K2QA backend     # add a label
kiv label rm kiv-3F9K2QA backend      # remove it
kiv label list kiv-3F9K2QA            # the labels of one task
kiv label list-all                    # every label in use
kiv show kiv-3F9K2QA                  # one task with its blockers and work log
kiv ready                             # open tasks without active blockers
kiv search "rate limit"               # substring match in titles and descriptions
```

Add `--json` to most commands for output a program can read; `kiv stats` always prints JSON.

## Creating tasks

`kiv create` takes the title as its argument and these flags: `-p` priority (low, medium, high; medium when omitted), `-e` effort (the same words and default), `-t` type (task when omitted; bug, feature, chore or any word that suits), `-d` description and `-l` labels separated by commas.

Write titles and descriptions that will still make sense to a stranger a year from now. Put the context in when the task is created: what is wrong or wanted, where in the code, what has been tried. What is learnt later goes into log entries (see below).

```bash
kiv create "Checkout total ignores discount codes" -t bug -p high -e medium -d "$(cat <<'EOF'
Steps to reproduce:
1. Add any item to the cart.
2. Apply the code SPRING10 on the checkout page.
3. Press "Pay".

Expected: the total drops by 10%.
Actual: the discount line shows, but the charged total is unchanged.

Code: `src/checkout/total.ts`, `applyDiscount()` runs after `computeTotal()`.
EOF
)"

kiv create "Export orders as CSV" -t feature -p medium -e high -d "$(cat <<'EOF'
Shop owners want a CSV of their orders for bookkeeping.
Columns: order id, date, customer, net, tax, gross.
Reachable from the orders page; the date range is chosen there.
EOF
)"

kiv create "Flaky test: session expiry" -t bug -p low -e low -l tests,ci -d "$(cat <<'EOF'
`tests/session.spec.ts` fails about one run in twenty on CI.
It sleeps 1000 ms and expects the session to have expired;
a fake clock would make it deterministic.
EOF
)"

kiv create "Validate discount codes on the server" --parent kiv-3F9K2QA   # a subtask
```

## Dependencies

Blockers are central to kiv: use them liberally, but only where one task really has to wait for another. `kiv next` and `kiv ready` leave blocked tasks out, so correct blockers keep the recommendations honest, and the blocker graph shows which work can go on in parallel.

When the tasks are small, parallel work is possible and you have a sub-agent tool that can write code, ask the user whether to start sub-agents for the independent tasks. When tasks are not scoped well enough to hand out, offer to ask the user about the gaps first. Never run work in parallel without the user's explicit confirmation.

```bash
kiv dep add kiv-8M1X0BD kiv-3F9K2QA   # kiv-8M1X0BD waits until kiv-3F9K2QA is closed
kiv dep rm kiv-8M1X0BD kiv-3F9K2QA    # drop that dependency
kiv dep tree kiv-7HQ4C2Z              # the subtasks below a task
```

## Updating tasks

Set a task to `in_progress` as soon as it is plain that work on it has begun; the user will say so if that was premature.

```bash
kiv update kiv-3F9K2QA -s in_progress           # work has started
kiv update kiv-3F9K2QA -p high -e low           # new priority and effort
kiv update kiv-3F9K2QA -t "Discount codes ignored at checkout" -d "Also affects gift cards."
kiv done kiv-3F9K2QA kiv-8M1X0BD                # close one or several tasks
kiv reopen kiv-3F9K2QA                          # only when the user asks for it
```

## Logging and looking for work

These commands, together with `kiv show`, are the ones you will run most.

The work log is the scratchpad from which the next agent or person picks the work up. Record every discovery, every decision, every preference the user states and, above all, the reasons behind them, so that a fresh agent can carry on after an interruption without asking again.

```bash
kiv log kiv-3F9K2QA "Cause: applyDiscount() runs after computeTotal(), so the total is stale"
kiv log kiv-3F9K2QA "User wants the fix in the service layer, not the UI, so the API is correct too"
kiv log kiv-3F9K2QA "Kept rounding to whole cents: accounting reconciles on cents"
kiv log kiv-3F9K2QA "Rejected caching totals: invalidation on cart edits is error-prone"
kiv log kiv-8M1X0BD "Chose streaming CSV output; exports of 50k orders ran out of memory"
kiv log kiv-8M1X0BD "User prefers ISO 8601 dates in the file because the bookkeeper imports them"
kiv log kiv-5T2W9RC "Flaky because the timer races the expiry check; fake clock fixes it"
kiv log kiv-5T2W9RC "Not retrying on CI: retries would hide real regressions"
```

`kiv next` recommends what to work on. Its score weighs how many other tasks a task unblocks, its priority and its effort. The default mode favours impact; use the effort mode, which favours small tasks, only when the user asks for quick wins. Use the verbose flag, which prints the equation behind each score, only when the user wants to know why a task was chosen.

```bash
kiv next                              # the best tasks by impact
kiv next --mode effort                # favour low-effort tasks
kiv next --verbose                    # show how each score came about
kiv next -n 3                         # only the top three
kiv next --mode effort -v             # effort mode with explanations
```

Before you start on a task, set its status to in_progress. Log often, and keep entries high in signal and low in noise.
)skill";

}  // namespace kiv
