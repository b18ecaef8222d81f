#!/usr/bin/env python3
"""Writes the device's assets into OUTDIR, the root of the external volume
("/ext" on the device).

Every module gen_*.py beside this script is imported in name order and its
generate(out: pathlib.Path) called with OUTDIR; each writes only below its
own application's folder (out/"apps_assets"/<app>/...).
"""

import importlib
import pathlib
import sys


def main(argv):
    if len(argv) != 2:
        print("usage: generate.py OUTDIR", file=sys.stderr)
        return 2
    out = pathlib.Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    for module_file in sorted(here.glob("gen_*.py")):
        module = importlib.import_module(module_file.stem)
        module.generate(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
