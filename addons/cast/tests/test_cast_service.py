"""The cast service over scripted devices: discovery of both kinds, play, control and stop of one
cast at a time, and the refusals that leave no session behind."""

from fastapi.testclient import TestClient

SSDP_TV = {
    "USN": "uuid:tv-1::urn:schemas-upnp-org:device:MediaRenderer:1",
    "LOCATION": "http://10.0.0.9:49152/description.xml",
    "SERVER": "Linux/5.4 UPnP/1.0 DLNADOC/1.50 BraviaTV/2.0",
}


def client(cast):
    return TestClient(cast.app.app)


def test_health_reports_both_backends(cast):
    assert client(cast).get("/health").json() == {"status": "ok", "chromecast": True, "dlna": True}


def test_discovery_lists_chromecasts_then_renderers_once_each(cast):
    cast.ssdp = [SSDP_TV, dict(SSDP_TV), {"USN": "uuid:x", "LOCATION": ""},
                 {"USN": "uuid:radio", "LOCATION": "http://10.0.0.10/d.xml", "SERVER": "UPnP/1.0"}]
    devices = client(cast).get("/devices").json()["devices"]
    assert devices == [
        {"id": "chromecast-abc", "name": "Living Room TV", "type": "chromecast", "model": "Chromecast Ultra",
         "ip": "10.0.0.5", "port": 8009, "location": ""},
        {"id": "dlna-uuid:tv-1", "name": SSDP_TV["SERVER"], "type": "dlna", "model": "BraviaTV/2.0",
         "ip": "10.0.0.9", "port": 49152, "location": SSDP_TV["LOCATION"]},
        {"id": "dlna-uuid:radio", "name": "UPnP/1.0", "type": "dlna", "model": "DLNA Renderer",
         "ip": "10.0.0.10", "port": 80, "location": "http://10.0.0.10/d.xml"},
    ]
    assert ("ssdp", "urn:schemas-upnp-org:device:MediaRenderer:1", 5) in cast.calls
    # The cache answers again without a scan; a refresh scans.
    scans = cast.calls.names().count("ssdp")
    client(cast).get("/devices")
    assert cast.calls.names().count("ssdp") == scans
    client(cast).post("/devices/refresh")
    assert cast.calls.names().count("ssdp") == scans + 1


def test_a_failed_chromecast_scan_still_lists_renderers(cast):
    cast.chromecast_scan_fails = True
    cast.ssdp = [SSDP_TV]
    assert [d["type"] for d in client(cast).get("/devices").json()["devices"]] == ["dlna"]


def test_chromecast_play_control_status_and_stop(cast):
    c = client(cast)
    played = c.post("/play", json={"device_id": "chromecast-abc", "media_url": "http://192.168.1.2:8790/api/cast-media/t/film.mkv",
                                   "image_id": 7, "subtitle_url": "http://h/s.vtt"})
    assert played.status_code == 200, played.text
    assert played.json() == {"success": True, "device_id": "chromecast-abc", "device_name": "Living Room TV",
                             "device_type": "chromecast", "device_host": "10.0.0.5",
                             "media_url": "http://192.168.1.2:8790/api/cast-media/t/film.mkv"}
    assert ("connect", ("10.0.0.5", 8009, "abc", None, "Living Room TV"), 2, 10) in cast.calls
    media = next(call for call in cast.calls if call[0] == "play_media")
    assert media[2] == "video/x-matroska"
    assert media[3]["title"] == "Mirrowdale #7" and media[3]["stream_type"] == "BUFFERED"
    assert ("enable_subtitle", 1) in cast.calls

    status = c.post("/control", json={"action": "volume", "value": 3}).json()
    assert ("set_volume", 1.0) in cast.calls
    assert status == {"state": "playing", "current_time": 12.5, "duration": 60.0, "volume": 0.4, "title": "Clip"}
    assert c.post("/control", json={"action": "seek"}).json() == {"detail": "Seek requires a value"}
    assert c.post("/control", json={"action": "rewind"}).status_code == 400
    assert c.get("/status").json()["position"] == 12.5

    assert c.post("/stop").json() == {"success": True, "status": "idle"}
    assert ("stop",) in cast.calls and ("disconnect", 5) in cast.calls
    assert c.get("/status").json() == {"status": "idle", "active": False, "current_time": 0, "duration": 0,
                                       "volume": 0, "title": None, "device_id": None, "device_name": None}
    assert c.post("/control", json={"action": "pause"}).status_code == 409


def test_dlna_play_sends_escaped_metadata_and_maps_its_state(cast):
    cast.ssdp = [SSDP_TV]
    c = client(cast)
    url = "http://192.168.1.2:8790/api/cast-media/t/a&b.mp4"
    assert c.post("/play", json={"device_id": "dlna-uuid:tv-1", "media_url": url, "title": "Tom's <clip>"}).status_code == 200
    transport = next(call for call in cast.calls if call[0] == "set_transport_uri")
    assert transport[1] == url and transport[2] == "Tom's <clip>"
    assert "<dc:title>Tom&apos;s &lt;clip&gt;</dc:title>" in transport[3]
    assert '<res protocolInfo="http-get:*:video/mp4:*">http://192.168.1.2:8790/api/cast-media/t/a&amp;b.mp4</res>' in transport[3]
    assert not transport[3].startswith("<?xml")
    c.post("/control", json={"action": "seek", "value": 3725.9})
    assert ("seek", "01:02:05") in cast.calls
    status = c.get("/status").json()
    assert (status["status"], status["duration"], status["device_name"]) == ("paused", 90, SSDP_TV["SERVER"])


def test_refused_plays_leave_no_session(cast):
    c = client(cast)
    c.post("/play", json={"device_id": "chromecast-abc", "media_url": "http://h/a.mp4"})
    missing = c.post("/play", json={"device_id": "chromecast-zzz", "media_url": "http://h/a.mp4"})
    assert missing.status_code == 404 and missing.json()["detail"] == "Device not found: chromecast-zzz"
    assert c.get("/status").json()["active"] is False, "a play stops the previous cast first"
    cast.fail_play = True
    refused = TestClient(cast.app.app, raise_server_exceptions=False).post(
        "/play", json={"device_id": "chromecast-abc", "media_url": "http://h/a.mp4"})
    assert refused.status_code == 500
    assert c.get("/status").json()["active"] is False
    assert c.post("/play", json={"media_url": "http://h/a.mp4"}).status_code == 422


def test_missing_backends_refuse_with_503(cast):
    cast.app.HAS_PYCHROMECAST = False
    cast.app.cache.devices = [cast.app.device_record("chromecast-abc", "TV", "chromecast", "m", "10.0.0.5", 0)]
    cast.app.cache.scanned_at = 1e18
    r = client(cast).post("/play", json={"device_id": "chromecast-abc", "media_url": "http://h/a.mp4"})
    assert (r.status_code, r.json()["detail"]) == (503, "pychromecast not installed")


def test_content_types_by_extension():
    import importlib
    import sys
    sys.modules.pop("app", None)
    app = importlib.import_module("app")
    cases = {"http://h/a.MP4": "video/mp4", "http://h/x/b.webm?t=1": "video/webm", "http://h/c": "video/mp4",
             "http://h/d.jpeg": "image/jpeg", "http://h/e.tar.ts": "video/mp2t", "http://h/f.xyz": "video/mp4"}
    for url, expected in cases.items():
        assert app.content_type_for(url) == expected, url
