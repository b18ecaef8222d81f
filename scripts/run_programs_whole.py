#!/usr/bin/python3
"""Runs every GoogleTest program of a build folder whole, as one process
with no filter, and lists those that fail. CTest runs each case in a
process of its own; a program must pass both ways, so each case has to stop
what it started and leave the process as it found it.

  run_programs_whole.py [BUILD] [-j JOBS] [--only REGEX] [--skip REGEX]
                        [--list FILE] [--skip-list FILE] [--timeout S]

The programs, their folders and environments come from CTest's own list
(ctest --show-only=json-v1), so a program runs as CTest would run its
cases. --list FILE runs only the programs named in FILE, --skip-list FILE
all but those (one name a line, '#' starts a comment). Benchmarks are left out. Ends with the line
"whole programs: N passed, N failed" and exits non-zero on any failure."""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor


def ctest_tests(build):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["tests"]


def properties(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def apply_modifications(env, modifications):
    """CTest's ENVIRONMENT_MODIFICATION entries, NAME=OP:VALUE."""
    for entry in modifications:
        name, _, rest = entry.partition("=")
        op, _, value = rest.partition(":")
        old = env.get(name, "")
        if op == "reset":
            env.pop(name, None)
            if name in os.environ:
                env[name] = os.environ[name]
        elif op == "set":
            env[name] = value
        elif op == "unset":
            env.pop(name, None)
        elif op == "string_append":
            env[name] = old + value
        elif op == "string_prepend":
            env[name] = value + old
        elif op == "path_list_append":
            env[name] = old + ":" + value if old else value
        elif op == "path_list_prepend":
            env[name] = value + ":" + old if old else value
        elif op == "cmake_list_append":
            env[name] = old + ";" + value if old else value
        elif op == "cmake_list_prepend":
            env[name] = value + ";" + old if old else value
        else:
            raise SystemExit("unknown ENVIRONMENT_MODIFICATION operation in %r" % entry)


def programs(build):
    """One entry per GoogleTest program: its path, folder, environment and
    the sum of its cases' limits."""
    found = {}
    for test in ctest_tests(build):
        command = test.get("command") or []
        if len(command) < 2 or not any(a.startswith("--gtest_filter=") for a in command[1:]):
            continue
        props = properties(test)
        if "benchmark" in (props.get("LABELS") or []):
            continue
        path = command[0]
        entry = found.get(path)
        if entry is None:
            env = dict(os.environ)
            for item in props.get("ENVIRONMENT") or []:
                name, _, value = item.partition("=")
                env[name] = value
            apply_modifications(env, props.get("ENVIRONMENT_MODIFICATION") or [])
            entry = found[path] = {
                "path": path,
                "name": os.path.relpath(path, build),
                "cwd": props.get("WORKING_DIRECTORY") or os.path.dirname(path),
                "env": env,
                "limit": 0.0,
                "cases": 0,
            }
        entry["limit"] += float(props.get("TIMEOUT") or 1500)
        entry["cases"] += 1
    return sorted(found.values(), key=lambda e: e["name"])


def run(program, timeout):
    with tempfile.TemporaryFile() as log:
        started = time.monotonic()
        proc = subprocess.Popen([program["path"]], cwd=program["cwd"], env=program["env"],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        limit = timeout or program["limit"]
        try:
            code = proc.wait(limit)
            verdict = "passed" if code == 0 else "failed (exit %d)" % code
        except subprocess.TimeoutExpired:
            verdict = "failed (still running after %.0f s)" % limit
        # Whatever it left in its process group goes with it.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        seconds = time.monotonic() - started
        log.seek(0)
        text = log.read().decode("utf-8", "replace")
    return program, verdict, seconds, text


TELLING = re.compile(r"Failure|Expected|Which is|Value of|Actual|check failed|Assert|halted|"
                     r"crash|Crash|rror")


def failure_excerpt(text, lines=30):
    """What each failed case printed of failures and halts, and of the last
    case that started when the program did not end by itself."""
    all_lines = text.splitlines()
    out = []
    start = None
    for i, line in enumerate(all_lines):
        if line.startswith("[ RUN      ]"):
            start = i
        elif line.startswith("[  FAILED  ]") and line.endswith(")") and start is not None:
            out.append(all_lines[start])
            out += [l for l in all_lines[start + 1:i] if TELLING.search(l)][:lines]
            out.append(line)
            start = None
        elif line.startswith("[       OK ]"):
            start = None
    if start is not None:
        out.append("--- the last case that started did not end:")
        out.append(all_lines[start])
        out += [l for l in all_lines[start + 1:] if TELLING.search(l)][:lines]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--only", help="run the programs whose name matches REGEX")
    parser.add_argument("--skip", help="leave out the programs whose name matches REGEX")
    parser.add_argument("--list", help="run only the programs named in FILE")
    parser.add_argument("--skip-list", help="leave out the programs named in FILE")
    parser.add_argument("--timeout", type=float, default=0,
                        help="limit of one program (default: the sum of its cases' limits)")
    parser.add_argument("--times", action="store_true", help="print each program's time")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    selected = programs(build)
    for path, keep in ((args.list, True), (args.skip_list, False)):
        if not path:
            continue
        with open(path) as f:
            named = {line.split("#", 1)[0].strip() for line in f} - {""}
        unknown = named - {os.path.basename(p["path"]) for p in selected}
        if unknown:
            raise SystemExit("not GoogleTest programs of %s: %s" % (build, ", ".join(sorted(unknown))))
        selected = [p for p in selected if (os.path.basename(p["path"]) in named) == keep]
    if args.only:
        selected = [p for p in selected if re.search(args.only, p["name"])]
    if args.skip:
        selected = [p for p in selected if not re.search(args.skip, p["name"])]
    if not selected:
        raise SystemExit("no GoogleTest program selected in %s" % build)

    failures = []
    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        # The programs with the most cases first: they tend to take longest.
        order = sorted(selected, key=lambda p: -p["cases"])
        for program, verdict, seconds, text in pool.map(lambda p: run(p, args.timeout), order):
            if args.times or verdict != "passed":
                print("%-60s %s  %.1f s (%d cases)" % (program["name"], verdict, seconds,
                                                       program["cases"]), flush=True)
            if verdict != "passed":
                failures.append((program, verdict, text))

    for program, verdict, text in failures:
        print("\n=== %s: %s\n%s" % (program["name"], verdict, failure_excerpt(text)))
    if failures:
        print("\nFailing whole:")
        for program, verdict, _ in failures:
            print("  %s" % program["name"])
    print("whole programs: %d passed, %d failed" % (len(selected) - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
