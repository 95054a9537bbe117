#!/usr/bin/env bash
# Builds the projects the read-speed measurements use, in a HOME of their own:
#   bench/read_fixtures/make_fixtures.sh KIV HOME
# KIV is the kiv binary that writes them, HOME the directory to fill (it must
# not hold a data root yet). Three projects:
#   t10k      10,000 tasks imported from JSON Lines and tidied: titles of
#             about 40 characters, descriptions, two labels each, a blocker
#             on one task in five, a parent on one in ten, a log entry on one
#             in twenty, a tenth closed
#   t1k       the first 1,000 lines of the same file, imported and tidied
#   t10k_d1k  t10k with 1,000 delta files on top, written by kiv itself
#             (updates, closes, labels, logs and blockers)
# The JSON Lines file is left in HOME/tasks.jsonl.
set -euo pipefail
kiv=$(realpath "${1:?usage: make_fixtures.sh KIV HOME}")
home=$(realpath -m "${2:?usage: make_fixtures.sh KIV HOME}")
if [ -e "$home/.local/share/kiv" ]; then
  echo "make_fixtures.sh: $home already holds a data root" >&2
  exit 1
fi
mkdir -p "$home/work"
export HOME="$home"
unset KIV_PROJECT

python3 - "$home/tasks.jsonl" <<'PY'
import json, random, sys
rng = random.Random(36)
words = ("parser lexer cache index query schema render layout sync merge "
         "import export config loader writer reader buffer stream token "
         "socket window widget theme plugin daemon").split()
labels = ("backend frontend docs infra perf ux api cli storage test").split()
def ulid(n):
    return "01JABCDEFGH" + format(n, "015d")
with open(sys.argv[1], "w") as out:
    for i in range(10000):
        title = " ".join(rng.choice(words) for _ in range(5))
        title = (title + " for release")[:40]
        task = {
            "id": ulid(i),
            "title": title,
            "description": "Make the " + rng.choice(words) + " handle the " + rng.choice(words)
                           + " case without dropping input; see the notes in the design doc.",
            "type": rng.choice(["task", "task", "bug", "feature", "chore"]),
            "priority": rng.choice(["low", "medium", "high"]),
            "status": "closed" if rng.random() < 0.1 else rng.choice(["open", "open", "in_progress"]),
            "effort": rng.choice(["low", "medium", "high"]),
            "parent": ulid(rng.randrange(i)) if i > 0 and rng.random() < 0.1 else None,
            "created_at": "2026-01-%02dT%02d:%02d:00Z" % (1 + i % 28, i % 24, i % 60),
            "updated_at": "2026-02-%02dT%02d:%02d:00Z" % (1 + i % 28, i % 24, i % 60),
            "deleted_at": None,
            "labels": rng.sample(labels, 2),
            "blockers": [ulid(rng.randrange(i))] if i > 0 and i % 5 == 0 else [],
            "logs": [{"id": "01JAAAA0000" + format(i, "015d"), "timestamp": "2026-02-01T10:00:00Z",
                      "message": "started on it"}] if i % 20 == 0 else [],
        }
        out.write(json.dumps(task) + "\n")
PY
head -n 1000 "$home/tasks.jsonl" >"$home/tasks1k.jsonl"

cd "$home/work"
make_project() {  # name file
  "$kiv" project init "$1" >/dev/null
  "$kiv" --project "$1" import "$2" >/dev/null
  "$kiv" --project "$1" tidy >/dev/null
}
make_project t1k "$home/tasks1k.jsonl"
make_project t10k "$home/tasks.jsonl"
make_project t10k_d1k "$home/tasks.jsonl"

id() { printf '01JABCDEFGH%015d' "$1"; }
for k in $(seq 0 999); do
  t=$(id $((k * 7919 % 10000)))
  case $((k % 6)) in
    0) "$kiv" --project t10k_d1k update "$t" --title "retitled task $k" ;;
    1) "$kiv" --project t10k_d1k update "$t" -p high -s in_progress ;;
    2) "$kiv" --project t10k_d1k done "$t" ;;
    3) "$kiv" --project t10k_d1k label add "$t" "round$((k % 10))" ;;
    4) "$kiv" --project t10k_d1k log "$t" "worked on it, round $k" ;;
    5) "$kiv" --project t10k_d1k dep add "$t" "$(id $(((k * 31) % 10000)))" 2>/dev/null || true ;;
  esac >/dev/null
done
echo "fixtures in $home"
