"""Where the Python tests find the source tree and the tests folder,
whatever the depth of the folder a script lives in."""
import os

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.dirname(TESTS_DIR)
