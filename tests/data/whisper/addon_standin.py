"""A stand-in for the subtitle add-on's HTTP service, started by the add-on manager in place of
the real one (no speech model on this machine): it takes the manager's uvicorn arguments, needs
the add-on token as the real service does, and answers a generation with a finished WebVTT file.

Usage: addon_standin.py CUE_FILE REQUEST_LOG [-m uvicorn app:app] --port N [--host H]
The first status query of a stream answers "generating", later ones "completed" with CUE_FILE.
Every request is appended to REQUEST_LOG as one JSON line {"method", "target", "body"}."""
import http.server
import json
import os
import sys

CUE, LOG = sys.argv[1], sys.argv[2]
PORT = int(sys.argv[sys.argv.index("--port") + 1])
TOKEN = os.environ.get("MIRROWDALE_ADDON_TOKEN", "")
asked = {}


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_request(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "target": self.path, "body": body}) + "\n")
        if not TOKEN or self.headers.get("x-mirrowdale-addon-token") != TOKEN:
            return self.answer(401, {"detail": "Missing or invalid add-on token"})
        if self.path == "/health":
            return self.answer(200, {"status": "ok"})
        if self.command == "POST" and self.path == "/whisper/generate":
            stream = json.loads(body).get("stream_id") or "stream-1"
            asked[stream] = 0
            return self.answer(200, {"stream_id": stream, "cached": False, "completed": False})
        if self.path.startswith("/whisper/status/"):
            stream = self.path.rsplit("/", 1)[1]
            if stream not in asked:
                return self.answer(404, {"detail": "Stream not found"})
            asked[stream] += 1
            if asked[stream] == 1:
                return self.answer(200, {"stream_id": stream, "state": "generating"})
            return self.answer(200, {"stream_id": stream, "state": "completed", "cue_path": CUE, "language": "en"})
        return self.answer(404, {"detail": "Not Found"})

    do_GET = do_POST = handle_request

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
