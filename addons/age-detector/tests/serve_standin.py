"""The age detector with the stand-in models, served as the add-on manager starts it.

Run in the add-on's folder in place of `python -m uvicorn app:app --port N --host H`: it serves the
`app.py` found there.
"""

import os
import sys

sys.path.insert(0, os.getcwd())
sys.path.insert(1, os.path.dirname(os.path.abspath(__file__)))

import uvicorn  # noqa: E402

import app  # noqa: E402
import standin  # noqa: E402

app.model_loader = standin.standard()
argv = sys.argv
uvicorn.run(app.app, host=argv[argv.index("--host") + 1], port=int(argv[argv.index("--port") + 1]),
            log_level="warning")
