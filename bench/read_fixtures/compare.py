#!/usr/bin/env python3
"""Side-by-side timings of kiv builds on the read fixtures.

    bench/read_fixtures/compare.py HOME ROUNDS KIV... [-- COMMAND...]

HOME is a directory filled by make_fixtures.sh. Each round runs every
command on every project once per build, the builds interleaved so that a
busy machine weighs on all of them alike. Prints per command and project the
median wall time, the median user+system time and the largest resident set
of each build. A COMMAND is one string, "{id}" standing for a task in the
middle of the project; by default every read command is timed.
"""
import os
import statistics
import sys
import time

DEFAULT = ["list", "list --json", "next", "ready", "show {id}", "show --json {id}",
           "search parser", "stats", "export", "doctor", "label list-all", "dep tree {id}",
           "project list"]
PROJECTS = ["t1k", "t10k", "t10k_d1k"]
MIDDLE = {"t1k": 500, "t10k": 5000, "t10k_d1k": 5000}


def task_id(n):
    return "01JABCDEFGH%015d" % n


def run(binary, project, command, env):
    args = [binary, "--project", project] + command.replace("{id}", task_id(MIDDLE[project])).split()
    # posix_spawn rather than fork: forking the interpreter costs several
    # milliseconds on some machines, which would be counted as kiv's.
    start = time.perf_counter()
    pid = os.posix_spawn(binary, args, env, file_actions=[
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, _, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main():
    argv = sys.argv[1:]
    commands = DEFAULT
    if "--" in argv:
        cut = argv.index("--")
        argv, commands = argv[:cut], argv[cut + 1:]
    home, rounds, binaries = argv[0], int(argv[1]), argv[2:]
    env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_")}
    env["HOME"] = home
    env["NO_COLOR"] = "1"
    results = {}
    for _ in range(rounds):
        for project in PROJECTS:
            for command in commands:
                for binary in binaries:
                    results.setdefault((project, command, binary), []).append(run(binary, project, command, env))
    print("%-9s %-18s" % ("project", "command") + "".join(
        "  %28s" % ("wall/cpu ms, rss MB " + str(i + 1)) for i in range(len(binaries))))
    for project in PROJECTS:
        for command in commands:
            line = "%-9s %-18s" % (project, command[:18])
            for binary in binaries:
                r = results[(project, command, binary)]
                line += "  %9.1f %8.1f %8.1f" % (statistics.median(x[0] for x in r) * 1e3,
                                                 statistics.median(x[1] for x in r) * 1e3,
                                                 max(x[2] for x in r) / 1024)
            print(line)
    for i, binary in enumerate(binaries):
        print("build %d: %s" % (i + 1, binary))


main()
