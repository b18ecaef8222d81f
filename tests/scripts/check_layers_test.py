"""The layer checker on small trees of its own: the order inside
applications/ (applications over system libraries over services) holds
for includes both ways, and the firmware's tree passes."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHECKER = os.path.join(ROOT, "scripts", "check_layers.py")

# Includer and included header, and whether the include crosses the order.
CASES = [
    ("applications/services/web/web.cpp", "applications/main/canvas/canvas.h", True),
    ("applications/services/web/web.cpp", "applications/system/fetch/fetch.h", True),
    ("applications/services/web/web.cpp", "applications/settings/frame/frame.h", True),
    ("applications/services/web/web.cpp", "applications/debug/tools/tools.h", True),
    ("applications/system/menu/menu.cpp", "applications/settings/frame/frame.h", True),
    ("applications/system/menu/menu.cpp", "applications/main/canvas/canvas.h", True),
    ("applications/system/menu/menu.h", "applications/debug/tools/tools.h", True),
    ("applications/system/menu/menu.cpp", "applications/services/gui/gui.h", False),
    ("applications/main/canvas/canvas.cpp", "applications/services/gui/gui.h", False),
    ("applications/main/canvas/canvas.cpp", "applications/system/fetch/fetch.h", False),
    ("applications/settings/frame/frame.cpp", "applications/system/menu/menu.h", False),
    ("applications/debug/tools/tools.cpp", "applications/main/canvas/canvas.h", False),
    ("applications/main/canvas/canvas.cpp", "applications/settings/frame/frame.h", False),
    ("applications/services/web/web.cpp", "applications/services/gui/gui.h", False),
]


def run_checker(root):
    return subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True,
                          timeout=120)


class ApplicationOrderTest(unittest.TestCase):
    def test_includes_against_the_order(self):
        for includer, header, crosses in CASES:
            with self.subTest(includer=includer, header=header):
                root = tempfile.mkdtemp(prefix="orlume-layers-")
                try:
                    for path, text in ((header, "#pragma once\n"),
                                       (includer, '#include "%s"\n' % "/".join(header.split("/")[-2:]))):
                        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                            f.write(text)
                    result = run_checker(root)
                finally:
                    shutil.rmtree(root)
                if crosses:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(includer + ":1: includes " + header, result.stdout)
                else:
                    self.assertEqual(result.returncode, 0, result.stdout)

    def test_the_firmware_tree_keeps_the_order(self):
        result = run_checker(ROOT)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
