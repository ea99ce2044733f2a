"""A stand-in add-on for the task queue's tests: answers POSTs from a table of canned answers.

Usage: addon_stub.py ANSWERS_JSON REQUEST_LOG
ANSWERS_JSON maps a path ("/predict") to {"status": int, "body": text}; it is read afresh for every
request, so a test can change it while the stub runs.  Every request is appended to REQUEST_LOG as
one JSON line {"path": ..., "body": ...}.  The chosen port is printed on the first line of stdout.
"""
import http.server
import json
import sys

ANSWERS, LOG = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8")
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(json.dumps({"path": self.path, "body": body}) + "\n")
        with open(ANSWERS, encoding="utf-8") as f:
            answer = json.load(f).get(self.path, {"status": 404, "body": "no such path"})
        data = answer["body"].encode("utf-8")
        self.send_response(answer["status"])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
