#!/usr/bin/python3
"""Prints where a build's time went, from a build folder.

Reads BUILD/.ninja_log (start and end of every step of the last build) and,
when present, BUILD/cpu.log written by scripts/build_cpu_launcher.sh (user
and system CPU seconds of every compile and link). Without cpu.log the
figures are ninja's wall times, which are CPU-like only for a -j1 build on
an idle machine.

  scripts/build_figures.py [BUILD] [--top N] [--cpu-log FILE]
"""
import argparse
import collections
import json
import os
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--top", type=int, default=15)
    ap.add_argument("--cpu-log", default=None)
    args = ap.parse_args()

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
