#!/usr/bin/env bash
# Checks that two kiv builds print the same bytes for every read command on
# the read fixtures:
#   bench/read_fixtures/same_output.sh HOME KIV_BEFORE KIV_AFTER
# HOME is a directory filled by make_fixtures.sh. Standard output, standard
# error and the exit status of each command must match byte for byte; the
# first difference is shown. Exits 1 when any command differs.
set -uo pipefail
home=$(realpath "${1:?usage: same_output.sh HOME KIV_BEFORE KIV_AFTER}")
before=$(realpath "${2:?usage: same_output.sh HOME KIV_BEFORE KIV_AFTER}")
after=$(realpath "${3:?usage: same_output.sh HOME KIV_BEFORE KIV_AFTER}")
export HOME="$home"
export NO_COLOR=1
unset KIV_PROJECT
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

id() { printf '01JABCDEFGH%015d' "$1"; }
commands=(
  "list" "list --json" "list -s open" "list -s in_progress --json" "list -p high" "list -e low --json"
  "list -l docs" "list -l round3 --json" "list -s closed -p low -l api"
  "next" "next --json" "next -m effort" "next -v" "next -n 50 --json" "next -m effort -v -n 20"
  "ready" "ready --json"
  "search parser" "search --json cache" "search 'design doc'" "search nothing-matches-this"
  "stats" "doctor" "doctor --json" "export"
  "label list-all" "label list-all --json"
  "project list" "project list --json"
)
per_task=("show" "show --json" "label list" "label list --json" "dep tree" "dep tree --json")
tasks=(0 7 500 999 5000 9999)

failed=0 checked=0
check() {  # project args...
  local project=$1
  shift
  (cd "$home" && "$before" --project "$project" "$@" >"$out/b.out" 2>"$out/b.err"; echo $? >"$out/b.rc")
  (cd "$home" && "$after" --project "$project" "$@" >"$out/a.out" 2>"$out/a.err"; echo $? >"$out/a.rc")
  checked=$((checked + 1))
  for part in out err rc; do
    if ! cmp -s "$out/b.$part" "$out/a.$part"; then
      echo "DIFFERS ($part): kiv --project $project $*"
      diff <(head -c 200000 "$out/b.$part") <(head -c 200000 "$out/a.$part") | head -10
      failed=$((failed + 1))
      return
    fi
  done
}

for project in t1k t10k t10k_d1k; do
  for c in "${commands[@]}"; do eval "check $project $c"; done
  for c in "${per_task[@]}"; do
    for n in "${tasks[@]}"; do
      [ "$project" = t1k ] && [ "$n" -ge 1000 ] && continue
      eval "check $project $c $(id "$n")"
    done
  done
  # Short references and one that names no task.
  check "$project" show "kiv-$(id 500 | tail -c 8)"
  check "$project" show 0000500
  check "$project" show kiv-zzzzzzz
done
echo "$checked commands checked, $failed differ"
[ "$failed" -eq 0 ]
