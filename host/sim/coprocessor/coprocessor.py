#!/usr/bin/python3
"""Starts the co-processor program, the package in this folder:

    /usr/bin/python3 host/sim/coprocessor/coprocessor.py --socket WIRE [--control CTL] ...
"""

import os
import sys

if __name__ == "__main__":
    # The package is this folder: it is imported from the one above, where
    # its name is not this file's.
    sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    from coprocessor.program import main

    main()
