#!/usr/bin/python3
# A loopback HTTPS server for download tests: serves the files of a folder by their base name
# under /release/, and a few misbehaving paths:
#   /stall/...          never answers
#   /to-http/NAME       redirects to plain http
#   /nolength/NAME      the file without a Content-Length header
#   /short/NAME         a package states its full length, sends half and closes
#   /cut/NAME           any file: states its full length, sends half and closes
#   /missing/...        404
#   /echo/...           the request's method, path and headers as JSON, with two Set-Cookie headers
#   POST /handshake/... a pairing handshake's answer, naming the nonce it was sent
#   /hub/ACCOUNT/REPO/resolve/REV/NAME   a model hub: GET and HEAD answer the commit REV names
#                       (ROOT/.commit for "main") in X-Repo-Commit; an .onnx file is a large one,
#                       answered with its SHA-256 in X-Linked-Etag and a redirect to /slow/NAME,
#                       any other file directly with its Git blob id as ETag.  Every request is
#                       logged to ROOT/.requests.  /hub-nodigest/... declares no digest.
#   /slow/NAME          the file in 16 pieces a tenth of a second apart
# Usage: https_release_server.py ROOT CERT KEY PORT_FILE
import hashlib, http.server, json, os, ssl, sys, threading, time

root, cert, key, port_file = sys.argv[1:5]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self, name):
        path = os.path.join(root, os.path.basename(name))
        if not os.path.isfile(path):
            return None
        return open(path, "rb").read()

    def do_HEAD(self):
        if self.path.startswith("/hub"):
            return self.hub(head=True)
        self.send_response(405)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def hub(self, head):
        parts = self.path.split("/")
        with open(os.path.join(root, ".requests"), "a") as log:
            log.write(f"{self.command} {self.path}\n")
        if len(parts) != 7 or parts[4] != "resolve":
            return self.not_found()
        revision, name = parts[5], parts[6]
        data = self.body(name)
        if data is None:
            return self.not_found()
        commit = revision
        if revision == "main":
            commit_file = os.path.join(root, ".commit")
            commit = open(commit_file).read().strip() if os.path.isfile(commit_file) else "c0ffee" * 6 + "c0ff"
        digests = parts[1] == "hub"
        if name.endswith(".onnx"):
            self.send_response(302)
            self.send_header("X-Repo-Commit", commit)
            if digests:
                self.send_header("X-Linked-Etag", '"' + hashlib.sha256(data).hexdigest() + '"')
            self.send_header("X-Linked-Size", str(len(data)))
            self.send_header("Location", "/slow/" + name)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("X-Repo-Commit", commit)
        if digests:
            blob = hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()
            self.send_header("ETag", '"' + blob + '"')
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not head:
            self.wfile.write(data)

    def not_found(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        parts = self.path.split("/")
        kind, name = parts[1], parts[-1]
        if kind in ("hub", "hub-nodigest"):
            return self.hub(head=False)
        if kind == "slow":
            data = self.body(name)
            if data is None:
                return self.not_found()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            step = max(1, len(data) // 16 + 1)
            for at in range(0, len(data), step):
                self.wfile.write(data[at:at + step])
                self.wfile.flush()
                time.sleep(0.1)
            return
        if kind == "stall":
            time.sleep(60)
            return
        if kind == "echo":
            return self.echo()
        if kind == "to-http":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:1/release/" + name)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = None if kind == "missing" else self.body(name)
        if data is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        if kind == "nolength":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if kind == "cut" or (kind == "short" and name.endswith(".tar.zst")):
            self.wfile.write(data[: len(data) // 2])
            self.close_connection = True
            return
        self.wfile.write(data)

    def do_POST(self):
        if self.path.startswith("/echo/"):
            return self.echo()
        if self.path.startswith("/handshake/"):
            length = int(self.headers.get("Content-Length", "0"))
            sent = json.loads(self.rfile.read(length) or b"{}")
            data = json.dumps({"success": True, "token": "token-for-" + str(sent.get("nonce")),
                               "serverId": "srv-1", "serverName": "Den"}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def echo(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode() if length else ""
        data = json.dumps({"method": self.command, "path": self.path, "body": body,
                           "headers": [[k.lower(), v] for k, v in self.headers.items()]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Set-Cookie", "a=1")
        self.send_header("Set-Cookie", "b=2")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
