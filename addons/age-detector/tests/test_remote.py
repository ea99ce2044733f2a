"""The remote mode's fetch, against a loopback server that the stand-in network presents as public
addresses; every other address is refused before any connection is made."""

import http.server
import io
import os
import socket
import ssl
import subprocess
import threading

import pytest
from fastapi.testclient import TestClient
from PIL import Image

import app
import standin

TOKEN = {"x-mirrowdale-addon-token": "test-token"}
PUBLIC = "93.184.216.34"
PUBLIC_TOO = "2606:4700::6810:85e5"


def face_png() -> bytes:
    picture = Image.new("RGB", (120, 100), (128, 128, 128))
    picture.paste((255, 27, 0), (20, 20, 60, 60))
    out = io.BytesIO()
    picture.save(out, format="PNG")
    return out.getvalue()


class Images(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    seen = []

    def do_GET(self):
        Images.seen.append((self.path, self.headers.get("Host"), self.headers.get("User-Agent")))
        path, _, query = self.path.partition("?")
        if path == "/face.png":
            return self.reply(200, face_png())
        if path == "/to":
            self.send_response(302)
            self.send_header("Location", query)
            self.end_headers()
            return None
        if path == "/loop":
            return self.redirect("/loop")
        if path == "/bytes":
            # No length given: the body ends when the connection does.
            self.send_response(200)
            self.end_headers()
            remaining = int(query)
            while remaining:
                block = min(remaining, 1 << 20)
                self.wfile.write(b"\0" * block)
                remaining -= block
            return None
        if path == "/declared":
            self.send_response(200)
            self.send_header("Content-Length", query)
            self.end_headers()
            return None
        return self.reply(404, b"no")

    def redirect(self, where):
        self.send_response(301)
        self.send_header("Location", where)
        self.end_headers()

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class StandinNetwork:
    """Names resolve from a table; the public addresses are served by the loopback server."""

    def __init__(self, port):
        self.port = port
        self.lookups = []
        self.connects = []
        self.names = {
            "images.example": [PUBLIC],
            "v6.example": [PUBLIC_TOO],
            "inside.example": ["10.1.2.3"],
            "metadata.example": ["169.254.169.254"],
            "mixed.example": [PUBLIC, "127.0.0.1"],
            "mapped.example": ["::ffff:127.0.0.1"],
        }
        self.rebinds = 0

    def resolve(self, host, port):
        self.lookups.append(host)
        if host == "rebind.example":
            # Public when checked, loopback for whoever asks again.
            self.rebinds += 1
            return [PUBLIC] if self.rebinds == 1 else ["127.0.0.1"]
        if host not in self.names:
            raise socket.gaierror(f"unknown host {host}")
        return self.names[host]

    def connect(self, address, port, timeout):
        self.connects.append(address)
        assert address in (PUBLIC, PUBLIC_TOO), f"connected to unchecked {address}"
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def tls_context(self):
        context = ssl.create_default_context()
        context.load_verify_locations(self.authority)
        return context


@pytest.fixture
def remote(monkeypatch, tmp_path):
    monkeypatch.setenv("MIRROWDALE_ADDON_TOKEN", "test-token")
    monkeypatch.delenv("AGE_SCAN_SECRET", raising=False)
    monkeypatch.setattr(app, "models", app.Models())
    monkeypatch.setattr(app, "model_loader", standin.standard())
    monkeypatch.setattr(app.tempfile, "tempdir", str(tmp_path))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Images)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    port = server.server_address[1]
    net = StandinNetwork(port)
    monkeypatch.setattr(app, "network", net)
    Images.seen = []
    client = TestClient(app.app)

    def detect(url):
        return client.post("/detect", json={"url": url, "file_path": "/nonexistent"}, headers=TOKEN)

    yield detect, net, port, tmp_path
    server.shutdown()
    server.server_close()


def test_a_public_image_is_fetched_from_the_checked_address_and_removed_afterwards(remote):
    detect, net, port, tmp = remote
    answer = detect(f"http://images.example:{port}/face.png")
    assert answer.status_code == 200, answer.text
    assert answer.json()["detected_ages"] == "27"
    assert Images.seen == [("/face.png", f"images.example:{port}", "age-detector/1.0")]
    assert net.connects == [PUBLIC]
    assert os.listdir(tmp) == []

    assert detect(f"http://[{PUBLIC_TOO}]:{port}/face.png").status_code == 200
    assert detect(f"http://v6.example:{port}/face.png").status_code == 200


@pytest.mark.parametrize("host", [
    "127.0.0.1", "127.8.9.1", "10.0.0.1", "172.16.5.4", "192.168.1.1", "169.254.169.254", "100.64.0.1",
    "0.0.0.0", "224.0.0.1", "255.255.255.255", "[::1]", "[::]", "[::ffff:127.0.0.1]", "[::ffff:10.0.0.1]",
    "[::ffff:169.254.1.1]", "[fe80::1]", "[fc00::1]", "[ff02::1]", "[2002:7f00:1::]", "[64:ff9b::a00:1]",
    "inside.example", "metadata.example", "mixed.example", "mapped.example", "nowhere.example",
])
def test_destinations_that_are_not_public_are_refused_before_connecting(remote, host):
    detect, net, port, _ = remote
    answer = detect(f"http://{host}:{port}/face.png")
    assert answer.status_code == 502
    assert answer.json()["detail"].startswith("Failed to fetch image: ")
    assert net.connects == [] and Images.seen == []


def test_every_redirect_is_checked_again(remote):
    detect, net, port, _ = remote
    for target, reason in [
        (f"http://127.0.0.1:{port}/face.png", "127.0.0.1 is not a public address"),
        (f"http://[::ffff:127.0.0.1]:{port}/face.png", "::ffff:7f00:1 is not a public address"),
        (f"http://inside.example:{port}/face.png", "inside.example resolves to 10.1.2.3, not a public address"),
        ("file:///etc/passwd", "unsupported address scheme 'file'"),
    ]:
        Images.seen = []
        answer = detect(f"http://images.example:{port}/to?{target}")
        assert answer.json() == {"detail": f"Failed to fetch image: {reason}"}, target
        assert answer.status_code == 502
        assert [seen[0] for seen in Images.seen] == [f"/to?{target}"], target

    Images.seen = []
    assert detect(f"http://images.example:{port}/to?/face.png").status_code == 200
    assert [seen[0] for seen in Images.seen] == ["/to?/face.png", "/face.png"]
    assert detect(f"http://images.example:{port}/loop").json() == {
        "detail": "Failed to fetch image: more than 5 redirects"}


def test_the_connection_goes_to_the_address_that_was_checked(remote):
    detect, net, port, _ = remote
    assert detect(f"http://rebind.example:{port}/face.png").status_code == 200
    assert net.lookups == ["rebind.example"]
    assert net.connects == [PUBLIC]


def test_other_schemes_and_failures_are_failed_fetches(remote):
    detect, net, port, _ = remote
    for url, detail in [
        ("file:///etc/hostname", "Failed to fetch image: unsupported address scheme 'file'"),
        ("ftp://images.example/face.png", "Failed to fetch image: unsupported address scheme 'ftp'"),
        ("http:///face.png", "Failed to fetch image: the address has no host"),
        (f"http://images.example:{port}/missing", "Failed to fetch image: HTTP 404 Not Found"),
        (f"http://images.example:{port}/bytes?0", "Empty image response"),
    ]:
        answer = detect(url)
        assert (answer.status_code, answer.json()) == (502, {"detail": detail}), url


def test_the_size_cap(remote):
    detect, _, port, tmp = remote
    for path in ("bytes", "declared"):
        answer = detect(f"http://images.example:{port}/{path}?{app.SIZE_CAP + 1}")
        assert (answer.status_code, answer.json()) == (413, {"detail": "Image exceeds size cap"}), path
    assert os.listdir(tmp) == []
    # Exactly the cap is fetched (and then found not to be a picture).
    answer = detect(f"http://images.example:{port}/bytes?{app.SIZE_CAP}")
    assert answer.status_code == 404
    assert answer.json()["detail"].startswith(f"Failed to load image: {tmp}")
    assert answer.json()["detail"].endswith(".img")
    assert os.listdir(tmp) == []


def certificate(folder, name):
    cert, key = folder / f"{name}.crt", folder / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
                    "-addext", f"subjectAltName=DNS:{name}", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return cert, key


def test_https_checks_the_certificate_against_the_host_name(remote, tmp_path_factory):
    detect, net, _, tmp = remote
    folder = tmp_path_factory.mktemp("tls")
    for served, status in [("images.example", 200), ("other.example", 502)]:
        cert, key = certificate(folder, served)
        net.authority = str(cert)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Images)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        net.port = server.server_address[1]
        try:
            answer = detect(f"https://images.example:{net.port}/face.png")
        finally:
            server.shutdown()
            server.server_close()
        assert answer.status_code == status, answer.text
        if status == 502:
            assert "certificate" in answer.json()["detail"].lower()
    assert os.listdir(tmp) == []


def test_an_unexpected_failure_on_a_fetched_image_names_the_address(remote, monkeypatch, caplog):
    detect, _, port, tmp = remote

    class Broken:
        kind = "insightface"

        def find(self, image):
            raise RuntimeError("detector exploded")

    monkeypatch.setattr(app, "model_loader", standin.loader(Broken(), None, None))
    url = f"http://images.example:{port}/face.png"
    answer = detect(url)
    assert (answer.status_code, answer.json()) == (500, {"detail": "detector exploded"})
    assert f"Detection failed for url {url}: detector exploded" in caplog.text
    assert os.listdir(tmp) == []
