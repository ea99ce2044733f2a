"""A stand-in for the interpolation add-on's HTTP service in the proxy routes' tests: answers
every method from a table of canned answers and records what reached it.

Usage: addon_stub.py ANSWERS_JSON REQUEST_LOG
ANSWERS_JSON maps a path without its query ("/svp/play") to {"status": int, "content_type": text,
"body": text}; it is read afresh for every request.  A path with no entry answers 200 with the
JSON {"ok": true}.  Every request is appended to REQUEST_LOG as one JSON line {"method", "target",
"content_type", "body"}.  The chosen port is printed on the first line of standard output."""
import http.server
import json
import sys

ANSWERS, LOG = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def handle_one_request(self):
        self.raw_requestline = self.rfile.readline(65537)
        if not self.raw_requestline or not self.parse_request():
            return
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8")
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "target": self.path,
                                  "content_type": self.headers.get("Content-Type"), "body": body}) + "\n")
        with open(ANSWERS, encoding="utf-8") as f:
            answer = json.load(f).get(self.path.split("?")[0], {"status": 200, "body": '{"ok": true}'})
        data = answer["body"].encode("utf-8")
        self.send_response(answer["status"])
        self.send_header("Content-Type", answer.get("content_type", "application/json"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
