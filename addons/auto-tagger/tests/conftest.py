import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "stubs"))
sys.path.insert(0, str(HERE.parent))
os.environ["MIRROWDALE_ADDON_TOKEN"] = "test-token"
# The download fallback's hub: a closed loopback port unless a test starts a stand-in hub.
os.environ["MIRROWDALE_MODEL_HUB"] = "https://127.0.0.1:9"
