"""A fixture sidecar for the add-on manager's tests and start benchmark, run in place of uvicorn.

It records its process id in server.pid, prints one line of 100,000 bytes and a CRLF line, then
answers GET /health with 200 only when the request carries the token of its environment.
"""
import http.server
import os
import sys

port = int(sys.argv[sys.argv.index("--port") + 1])
open("server.pid", "w").write(str(os.getpid()))
sys.stdout.write("x" * 100000 + "\n")
sys.stdout.write("crlf line\r\n")
sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        ok = self.headers.get("x-mirrowdale-addon-token") == os.environ["MIRROWDALE_ADDON_TOKEN"]
        self.send_response(200 if ok and self.path == "/health" else 401)
        self.end_headers()

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
