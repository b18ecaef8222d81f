"""The first `make run` on a fresh clone builds only what it runs: in a
freshly configured build folder the commands behind the Makefile's run
targets make no test program and nothing of tests/."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from support import board_harness as bh
from support.source_tree import SOURCE_DIR

SOURCE = os.environ.get("ORLUME_SOURCE_DIR") or SOURCE_DIR
CMAKE = os.environ.get("ORLUME_CMAKE") or "cmake"
CTEST = os.environ.get("ORLUME_CTEST") or "ctest"
OUTPUT = re.compile(r"\s-o\s+(\S+)")


def run_targets():
    """RUN_TARGETS as the Makefile's build-run rule builds them."""
    with open(os.path.join(SOURCE, "Makefile"), encoding="utf-8") as f:
        found = re.search(r"^RUN_TARGETS\s*=\s*(.+)$", f.read(), re.MULTILINE)
    return found.group(1).split()


class RunTargetsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="orlume-run-targets-")
        try:
            query = os.path.join(cls.dir, ".cmake", "api", "v1", "query")
            os.makedirs(query)
            open(os.path.join(query, "codemodel-v2"), "w").close()
            subprocess.run([CMAKE, "-S", SOURCE, "-B", cls.dir, "-G", "Ninja"], check=True,
                           capture_output=True, timeout=bh.scaled(600))
        except BaseException:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def commands(self, *targets):
        """Every command a first build of `targets` runs (a fresh folder has
        nothing built yet)."""
        out = subprocess.run(["ninja", "-C", self.dir, "-t", "commands", *targets], check=True,
                             capture_output=True, text=True, timeout=bh.scaled(120))
        return out.stdout.splitlines()

    def programs_of_tests(self):
        """The programs the targets under tests/ make, as CMake's file API
        reports them (CTest learns the GoogleTest cases only once they are
        built)."""
        reply = os.path.join(self.dir, ".cmake", "api", "v1", "reply")
        index = max(name for name in os.listdir(reply) if name.startswith("index-"))
        with open(os.path.join(reply, index), encoding="utf-8") as f:
            codemodel = json.load(f)["reply"]["codemodel-v2"]["jsonFile"]
        with open(os.path.join(reply, codemodel), encoding="utf-8") as f:
            targets = json.load(f)["configurations"][0]["targets"]
        programs = set()
        for entry in targets:
            with open(os.path.join(reply, entry["jsonFile"]), encoding="utf-8") as f:
                target = json.load(f)
            if target["type"] == "EXECUTABLE" and target["paths"]["source"].startswith("tests/"):
                programs.update(artifact["path"] for artifact in target.get("artifacts", []))
        return programs

    def test_the_run_targets_build_no_test_program(self):
        targets = run_targets()
        for needed in ("orlume_firmware", "orlume_board", "orlume_board_ctl"):
            self.assertIn(needed, targets)
        run = self.commands(*targets)
        made = {m.group(1) for line in run for m in OUTPUT.finditer(line)}
        for program in ("targets/tarvo/src/orlume_firmware", "host/sim/board/orlume_board",
                        "host/sim/board/orlume_board_ctl"):
            self.assertIn(program, made)
        tests = self.programs_of_tests()
        self.assertGreater(len(tests), 50, "too few test programs for the check to mean much")
        self.assertEqual(sorted(made & tests), [])
        self.assertEqual(sorted(path for path in made if path.startswith("tests/")), [])
        # The rest of the tree is left for `make test`.
        self.assertLess(len(run), len(self.commands("all")))


if __name__ == "__main__":
    unittest.main()
