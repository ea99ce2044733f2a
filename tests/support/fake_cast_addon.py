"""A stand-in for the cast add-on with two scripted devices, for tests of the program's cast side.

It speaks the add-on's routes (/health, /devices, /devices/refresh, /play, /control, /stop,
/status) and, like a real device, fetches the media URL it is told to play (the first 100 bytes)
so a test can see what a device on the network gets.  Extra routes steer it from tests:
  GET  /_fake/log     every request received and every media fetch
  POST /_fake/end     the device ends the cast on its own
  POST /_fake/answer  {"path": "/play", "status": 503, "body": "..."}: the next answer of that path

Run as: fake_cast_addon.py --port N  (the add-on manager's argument form is accepted too).
When MIRROWDALE_ADDON_TOKEN is set, every request must carry it in x-mirrowdale-addon-token.
"""

import http.server
import json
import os
import sys
import threading
import urllib.request

DEVICES = [
    {"id": "chromecast-livingroom", "name": "Living Room TV", "model": "Chromecast Ultra", "type": "chromecast",
     "ip": "192.168.1.50", "port": 8009},
    {"id": "dlna-bedroom", "name": "Bedroom TV", "model": "", "type": "dlna", "ip": "192.168.1.51",
     "location": "http://192.168.1.51:1400/desc.xml"},
]

lock = threading.Lock()
log = []
fetches = []
scripted = {}
session = {"device": None, "state": "idle", "position": 0.0, "volume": 1.0, "title": None, "media_url": None}


def fetch_media(url):
    try:
        request = urllib.request.Request(url, headers={"Range": "bytes=0-99"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            data = answer.read()
            return {"url": url, "status": answer.status, "bytes": len(data),
                    "content_type": answer.headers.get("content-type")}
    except urllib.error.HTTPError as error:
        return {"url": url, "status": error.code, "bytes": 0}
    except Exception as error:  # noqa: BLE001 - a device just fails to fetch
        return {"url": url, "status": 0, "error": str(error)}


def status_body():
    if session["device"] is None:
        return {"status": "idle", "active": False, "current_time": 0, "duration": 0, "volume": 0, "title": None}
    return {"status": session["state"], "active": True, "position": session["position"],
            "current_time": session["position"], "duration": 60.0, "volume": session["volume"],
            "title": session["title"], "device_id": session["device"]["id"], "device_name": session["device"]["name"]}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self, method):
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        body = json.loads(raw) if raw else None
        path = self.path
        if path.startswith("/_fake/"):
            return self.steer(path, body)
        token = os.environ.get("MIRROWDALE_ADDON_TOKEN")
        with lock:
            log.append({"method": method, "path": path, "body": body,
                        "token_ok": token is None or self.headers.get("x-mirrowdale-addon-token") == token})
            if token is not None and self.headers.get("x-mirrowdale-addon-token") != token:
                return self.reply(401, {"detail": "Missing or wrong add-on token"})
            if path in scripted:
                status, text = scripted.pop(path)
                return self.reply(status, text)
        if method == "GET" and path == "/health":
            return self.reply(200, {"status": "ok", "chromecast": True, "dlna": True})
        if path in ("/devices", "/devices/refresh"):
            return self.reply(200, {"devices": DEVICES})
        if method == "POST" and path == "/play":
            device = next((d for d in DEVICES if d["id"] == body.get("device_id")), None)
            if device is None:
                return self.reply(404, {"detail": f"Device not found: {body.get('device_id')}"})
            fetched = fetch_media(body["media_url"])
            with lock:
                fetches.append(fetched)
                session.update(device=device, state="playing", position=0.0, title=body.get("title"),
                               media_url=body["media_url"])
            return self.reply(200, {"success": True, "device_id": device["id"], "device_name": device["name"],
                                    "device_type": device["type"], "device_host": device["ip"],
                                    "media_url": body["media_url"]})
        if method == "POST" and path == "/control":
            with lock:
                if session["device"] is None:
                    return self.reply(409, {"detail": "No active cast session"})
                action, value = body.get("action"), body.get("value")
                if action == "pause":
                    session["state"] = "paused"
                elif action in ("resume", "play"):
                    session["state"] = "playing"
                elif action == "seek":
                    if value is None:
                        return self.reply(400, {"detail": "Seek requires a value"})
                    session["position"] = float(value)
                elif action == "volume":
                    session["volume"] = min(max(float(value), 0.0), 1.0)
                return self.reply(200, status_body())
        if method == "POST" and path == "/stop":
            with lock:
                session.update(device=None, state="idle", media_url=None)
            return self.reply(200, {"success": True, "status": "idle"})
        if method == "GET" and path == "/status":
            with lock:
                return self.reply(200, status_body())
        return self.reply(404, {"detail": "Not Found"})

    def steer(self, path, body):
        with lock:
            if path == "/_fake/log":
                return self.reply(200, {"requests": log, "fetches": fetches, "session": session["media_url"]})
            if path == "/_fake/end":
                session.update(device=None, state="idle", media_url=None)
                return self.reply(200, {"ok": True})
            if path == "/_fake/answer":
                scripted[body["path"]] = (body["status"], body["body"])
                return self.reply(200, {"ok": True})
        return self.reply(404, {"detail": "Not Found"})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


def main():
    port = int(sys.argv[sys.argv.index("--port") + 1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
