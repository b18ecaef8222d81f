#!/usr/bin/python3
"""Prints where a build's time went, from a build folder.

Reads BUILD/.ninja_log (start and end of every step of the last build) and,
when present, BUILD/cpu.log written by scripts/build_cpu_launcher.sh (user
and system CPU seconds of every compile and link). Without cpu.log the
figures are ninja's wall times, which are CPU-like only for a -j1 build on
an idle machine.

With --tests, the figures of the last ctest run instead: seconds per test
and per program from BUILD/Testing/Temporary/CTestCostData.txt, the cases
that run alone (RUN_SERIAL), and the suite's wall time on --cores cores if
the rest packed perfectly (a lower bound: cases that load the CPU take
longer when they share it).

  scripts/build_figures.py [BUILD] [--top N] [--cpu-log FILE]
  scripts/build_figures.py [BUILD] --tests [--cores N] [--top N]
"""
import argparse
import collections
import json
import os
import subprocess
import sys


def read_ninja_log(path):
    """Steps of the last build: output -> seconds (latest entry wins)."""
    steps = {}
    with open(path) as f:
        header = f.readline()
        if not header.startswith("# ninja log"):
            sys.exit(f"{path}: not a ninja log")
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 4:
                continue
            start, end, _mtime, output = parts[:4]
            steps[output] = (int(end) - int(start)) / 1000.0
    return steps


def read_cpu_log(path):
    """output -> (cpu seconds, wall seconds); several runs of one output add up."""
    steps = {}
    with open(path) as f:
        for line in f:
            parts = line.split(None, 3)
            if len(parts) < 4:
                continue  # /usr/bin/time's "Command exited" notes
            try:
                user, system, wall = float(parts[0]), float(parts[1]), float(parts[2])
            except ValueError:
                continue
            output = parts[3].strip()
            cpu0, wall0 = steps.get(output, (0.0, 0.0))
            steps[output] = (cpu0 + user + system, wall0 + wall)
    return steps


def kind_of(output):
    if output.endswith((".o", ".obj")):
        return "compile"
    if output.endswith(".gch") or ".hxx.gch" in output:
        return "pch"
    if output.endswith(".a"):
        return "archive"
    base = os.path.basename(output)
    if "." not in base or output.endswith(".so"):
        return "link"
    return "other"


def folder_of(output):
    """The module folder a step belongs to (CMakeFiles/<target>.dir/... stripped)."""
    parts = output.split("/")
    if "CMakeFiles" in parts:
        parts = parts[: parts.index("CMakeFiles")]
    else:
        parts = parts[:-1]
    return "/".join(parts[:2]) or "."


def target_of(output):
    parts = output.split("/")
    for p in parts:
        if p.endswith(".dir"):
            return p[:-4]
    return os.path.basename(output)


def source_of(output):
    """Object file name back to its source (CMake keeps the source path)."""
    parts = output.split("/")
    if "CMakeFiles" in parts:
        i = parts.index("CMakeFiles")
        rest = parts[i + 2:]
        name = "/".join(rest)
        for suffix in (".o", ".obj"):
            if name.endswith(suffix):
                name = name[: -len(suffix)]
        return name
    return output


def table(title, rows, top, total):
    print(f"\n{title}")
    for name, secs in rows[:top]:
        share = 100.0 * secs / total if total else 0.0
        print(f"  {secs:8.1f} s {share:5.1f}%  {name}")


def read_test_costs(build):
    """name -> seconds of its last run, from CTest's cost data."""
    path = os.path.join(build, "Testing", "Temporary", "CTestCostData.txt")
    if not os.path.exists(path):
        sys.exit(f"{path}: no ctest run in this build folder")
    costs = {}
    with open(path) as f:
        for line in f:
            if line.startswith("---"):
                break  # the failed tests follow
            # Parameterised names hold spaces ("... # GetParam() = x").
            parts = line.rstrip("\n").rsplit(" ", 2)
            if len(parts) == 3:
                costs[parts[0]] = float(parts[2])
    return costs


def read_test_list(build):
    """name -> (program, run alone), from ctest --show-only=json-v1."""
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
    tests = {}
    for t in json.loads(out)["tests"]:
        command = t.get("command") or ["?"]
        program = os.path.basename(command[0])
        if program.startswith("python") and len(command) > 1:
            program = os.path.basename(command[1])
        serial = any(p["name"] == "RUN_SERIAL" and p["value"] for p in t.get("properties", []))
        tests[t["name"]] = (program, serial)
    return tests


def test_figures(args):
    costs = read_test_costs(args.build)
    tests = read_test_list(args.build)
    alone = sum(c for n, c in costs.items() if tests.get(n, ("", False))[1])
    shared = sum(c for n, c in costs.items() if not tests.get(n, ("", False))[1])
    print(f"tests: {len(tests)} listed, {len(costs)} timed, {alone + shared:.1f} s in all")
    print(f"  run alone  {sum(1 for p, s in tests.values() if s):4d} cases {alone:8.1f} s")
    print(f"  side by side {sum(1 for p, s in tests.values() if not s):4d} cases {shared:8.1f} s")
    print(f"  on {args.cores} cores at best: {alone + shared / args.cores:.1f} s")
    table("slowest cases", sorted(costs.items(), key=lambda r: -r[1]), args.top, alone + shared)
    per_program = collections.Counter()
    for name, secs in costs.items():
        per_program[tests.get(name, ("?", False))[0]] += secs
    table("per program", per_program.most_common(), args.top, alone + shared)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--top", type=int, default=15)
    ap.add_argument("--cpu-log", default=None)
    ap.add_argument("--tests", action="store_true", help="figures of the last ctest run")
    ap.add_argument("--cores", type=int, default=2)
    args = ap.parse_args()
    if args.tests:
        return test_figures(args)

    ninja = read_ninja_log(os.path.join(args.build, ".ninja_log"))
    cpu_path = args.cpu_log or os.path.join(args.build, "cpu.log")
    source = "ninja wall time"
    figures = {k: v for k, v in ninja.items()}
    if os.path.exists(cpu_path):
        cpu = read_cpu_log(cpu_path)
        source = "CPU (user+sys) from " + cpu_path
        # Steps the launcher saw are taken at their CPU figure; the rest
        # (archives, generators) keep ninja's wall time.
        for out, (secs, _wall) in cpu.items():
            figures[out] = secs

    by_kind = collections.defaultdict(list)
    for out, secs in figures.items():
        by_kind[kind_of(out)].append((out, secs))
    total = sum(figures.values())
    print(f"figures: {source}")
    print(f"steps: {len(figures)}  total: {total:.1f} s")
    for kind in ("compile", "pch", "link", "archive", "other"):
        items = by_kind.get(kind, [])
        if items:
            print(f"  {kind:8s} {len(items):4d} steps {sum(s for _, s in items):8.1f} s")
    print(f"  on {args.cores} cores at best: {total / args.cores / 60:.1f} min")

    compiles = sorted(by_kind.get("compile", []), key=lambda r: -r[1])
    table("top compile steps", [(f"{target_of(o)}: {source_of(o)}", s) for o, s in compiles],
          args.top, total)
    links = sorted(by_kind.get("link", []), key=lambda r: -r[1])
    table("top link steps", links, args.top, total)

    per_folder = collections.Counter()
    for out, secs in figures.items():
        per_folder[folder_of(out)] += secs
    table("per folder", per_folder.most_common(), args.top * 2, total)

    # One source compiled into several targets costs once per target.
    commands = os.path.join(args.build, "compile_commands.json")
    if os.path.exists(commands):
        with open(commands) as f:
            entries = json.load(f)
        outputs = collections.defaultdict(list)
        for e in entries:
            out = e.get("output")
            if not out:
                words = e["command"].split()
                out = words[words.index("-o") + 1] if "-o" in words else None
            if out and not out.endswith(".gch"):
                outputs[os.path.normpath(e["file"])].append(out)
        twice = []
        for src, outs in outputs.items():
            if len(outs) > 1:
                secs = [figures.get(o, 0.0) for o in outs]
                twice.append((sum(secs) - max(secs), src, [target_of(o) for o in outs]))
        if twice:
            twice.sort(key=lambda r: -r[0])
            print("\nsources compiled more than once (time beyond the first)")
            for extra, src, targets in twice[: args.top]:
                print(f"  {extra:8.1f} s  {os.path.relpath(src)}  ({len(targets)}: {', '.join(targets)})")

if __name__ == "__main__":
    main()
