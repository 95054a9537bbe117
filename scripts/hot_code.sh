#!/usr/bin/env bash
# Writes the list of functions that kiv's commands run, which the link of
# the kiv binary places first in its code (CMakeLists.txt) so that the
# process maps in only those pages at start (src/heap.cpp):
#   scripts/hot_code.sh KIV [FIXTURES_HOME]
# KIV is a release kiv binary; FIXTURES_HOME, a HOME filled by
# bench/read_fixtures/make_fixtures.sh, adds the read commands on its large
# projects (their reads take paths a small project does not). Each command
# runs under callgrind in a scratch HOME; the functions any of them ran are
# written to platform/hot_code.txt, the most widely run first. Run it again
# when the code a command runs has changed much: a function missing from
# the list still works, its pages are only faulted in when first run.
set -euo pipefail
kiv=$(realpath "${1:?usage: hot_code.sh KIV [FIXTURES_HOME]}")
fixtures=${2:+$(realpath "$2")}
repo=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export NO_COLOR=1
unset KIV_PROJECT

runs=0
run() {  # dir args...  (the exit status is not checked: errors are paths too)
  local dir=$1
  shift
  runs=$((runs + 1))
  (cd "$dir" && valgrind --tool=callgrind --demangle=no --callgrind-out-file="$scratch/out.$runs" \
    "$kiv" "$@" >/dev/null 2>&1 </dev/null) || true
}

# A small project, written and read by every command.
export HOME=$scratch/home
work=$HOME/work
mkdir -p "$work" "$HOME/other"
id() { printf '01JABCDEFGH%015d' "$1"; }
run "$work" --help
run "$work" --version
run "$work" help create
run "$work" create --help
run "$work" list --bogus
run "$work" project list
run "$work" list
run "$work" project init demo
run "$work" project list
run "$work" project list --json
run "$work" create "First task" -p high -e low -l api,docs -d "A description"
run "$work" create "Second task" --json -t bug
run "$work" add "Third task" -l docs
ids=()
while read -r line; do ids+=("$line"); done < <(cd "$work" && "$kiv" list --json | python3 -c '
import json, sys
for t in json.load(sys.stdin): print(t["id"])')
a=${ids[0]} b=${ids[1]} c=${ids[2]}
run "$work" create "Child task" --parent "$a"
run "$work" show "$a"
run "$work" show "$a" --json
run "$work" show "$(id 999)"
run "$work" update "$a" -s in_progress -p low -e high --title "Renamed"
run "$work" update "$b" --json -d "New description"
run "$work" log "$a" "Worked on it"
run "$work" dep add "$b" "$a"
run "$work" dep tree "$a"
run "$work" dep tree "$a" --json
run "$work" dep rm "$b" "$a"
run "$work" dep add "$c" "$a"
run "$work" label add "$b" ui
run "$work" label rm "$b" ui
run "$work" label list "$a"
run "$work" label list "$a" --json
run "$work" label list-all
run "$work" label list-all --json
run "$work" list -s open -p high -l docs
run "$work" list --json
run "$work" ls -e low
run "$work" next
run "$work" next --json -m effort -v -n 5
run "$work" ready
run "$work" ready --json
run "$work" search task
run "$work" search --json nothing
run "$work" stats
run "$work" done "$a"
run "$work" done "$a"
run "$work" reopen "$a"
run "$work" close "$b" "$c" --json
run "$work" rm "$c"
run "$work" doctor
run "$work" doctor --json
run "$work" tidy
(cd "$work" && "$kiv" export >"$scratch/export.jsonl")
run "$work" export
run "$HOME/other" project init copy
run "$HOME/other" import "$scratch/export.jsonl"
run "$HOME/other" project unbind
run "$HOME/other" project bind demo
run "$HOME/other" list
run "$work" project delete copy

# The reads of large projects (copied: a read may tidy nothing, but the
# fixtures stay untouched whatever a command does).
if [ -n "$fixtures" ]; then
  cp -a "$fixtures/.local" "$HOME/"
  for project in t1k t10k t10k_d1k; do
    for args in "list" "list --json" "list -s open -p high -l docs" "next" "next --json -m effort -v" \
      "ready" "ready --json" "search parser" "stats" "doctor" "export" "label list-all" \
      "show $(id 7)" "show $(id 7) --json" "label list $(id 7)" "dep tree $(id 7)" \
      "update $(id 9) -p low" "done $(id 11)" "create New"; do
      # shellcheck disable=SC2086
      run "$work" --project $project $args
    done
  done
fi

# Every function any run entered, by the number of runs that entered it.
python3 - "$scratch" "$repo/platform/hot_code.txt" <<'PY'
import collections, glob, re, sys
scratch, out = sys.argv[1], sys.argv[2]
named = re.compile(r'^c?fn=\(\d+\) (\S+)')
runs = collections.Counter()
for path in glob.glob(scratch + '/out.*'):
    seen = set()
    with open(path, errors='replace') as f:
        for line in f:
            m = named.match(line)
            if m and not m.group(1).startswith(('0x', '(')):
                # A recursive call's own entry is named name'2.
                seen.add(re.sub(r"'\d+$", '', m.group(1)))
    runs.update(seen)
with open(out, 'w') as f:
    for name, _ in sorted(runs.items(), key=lambda kv: (-kv[1], kv[0])):
        f.write(name + '\n')
    # Where the process stops mapping in (src/main.cpp).
    f.write('kiv_end_of_hot_code\n')
print(f'{len(runs)} functions from {len(glob.glob(scratch + "/out.*"))} runs written to {out}')
PY
