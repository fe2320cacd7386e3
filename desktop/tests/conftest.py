import os
import sys

sys.path.insert(0, os.environ["PCD_PYTHON_TESTS"])
from pcdfiles import disc, images, tool, turned16  # noqa: E402,F401 (fixtures)
