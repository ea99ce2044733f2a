import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "stubs"))
sys.path.insert(0, str(HERE.parent))
os.environ["MIRROWDALE_ADDON_TOKEN"] = "test-token"
