"""Cast Sidecar: finds Chromecast devices and DLNA media renderers on the local network and plays,
steers and stops one cast at a time.  The program hands it URLs on its own HTTP server; this
service never opens a media file.  It listens on 127.0.0.1 only, and only the program calls it."""

import asyncio
import logging
import os
import time
from typing import Optional
from urllib.parse import urlparse

from fastapi import FastAPI, HTTPException, Request
from pydantic import BaseModel

logging.basicConfig(level=logging.INFO, format="%(asctime)s [%(name)s] %(message)s")
log = logging.getLogger("cast")
log.setLevel(logging.INFO)

try:
    import pychromecast

    HAS_PYCHROMECAST = True
except Exception:  # the backend is optional
    pychromecast = None
    HAS_PYCHROMECAST = False

try:
    from async_upnp_client.search import async_search

    HAS_UPNP = True
except Exception:
    async_search = None
    HAS_UPNP = False

CACHE_TTL = 30
DLNA_RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"

CONTENT_TYPES = {
    ".mp4": "video/mp4", ".m4v": "video/mp4", ".webm": "video/webm", ".mkv": "video/x-matroska",
    ".avi": "video/x-msvideo", ".mov": "video/quicktime", ".ts": "video/mp2t", ".mp3": "audio/mpeg",
    ".flac": "audio/flac", ".wav": "audio/wav", ".ogg": "audio/ogg", ".jpg": "image/jpeg", ".jpeg": "image/jpeg",
    ".png": "image/png", ".gif": "image/gif", ".webp": "image/webp",
}

app = FastAPI(title="Cast Sidecar")


class PlayRequest(BaseModel):
    device_id: str
    media_url: str
    content_type: Optional[str] = None
    title: Optional[str] = None
    subtitle_url: Optional[str] = None
    image_id: Optional[int] = None


class ControlRequest(BaseModel):
    action: str
    value: Optional[float] = None


def device_record(id, name, type, model, ip, port, location=""):
    return {"id": id, "name": name, "type": type, "model": model, "ip": ip, "port": port, "location": location}


def content_type_for(url: str) -> str:
    last = urlparse(url).path.rsplit("/", 1)[-1].lower()
    suffix = last[last.rfind("."):] if "." in last else ""
    return CONTENT_TYPES.get(suffix, "video/mp4")


def xml_escape(text: str) -> str:
    for a, b in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;"), ("'", "&apos;")):
        text = text.replace(a, b)
    return text


def didl_lite(title: str, url: str, content_type: str, subtitle_url: Optional[str]) -> str:
    subtitle = (
        f'<res protocolInfo="http-get:*:text/vtt:*">{xml_escape(subtitle_url)}</res>' if subtitle_url else ""
    )
    return (
        '<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
        'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
        '<item id="0" parentID="-1" restricted="1">'
        f"<dc:title>{xml_escape(title)}</dc:title><upnp:class>object.item.videoItem</upnp:class>"
        f'<res protocolInfo="http-get:*:{content_type}:*">{xml_escape(url)}</res>{subtitle}'
        "</item></DIDL-Lite>"
    )


def seek_target(seconds: float) -> str:
    whole = int(seconds)
    return f"{whole // 3600:02d}:{whole % 3600 // 60:02d}:{whole % 60:02d}"


def idle_status():
    return {"state": "idle", "current_time": 0, "duration": 0, "volume": 0, "title": None}


# ------------------------------------------------------------------------------------ discovery

def _scan_chromecasts():
    devices = []
    if not HAS_PYCHROMECAST:
        return devices
    try:
        casts, browser = pychromecast.get_chromecasts(timeout=10)
        for cc in casts:
            info = cc.cast_info
            devices.append(device_record(
                f"chromecast-{cc.uuid}", getattr(info, "friendly_name", None) or cc.name, "chromecast",
                getattr(info, "model_name", None) or "Chromecast", info.host, info.port))
        browser.stop_discovery()
        log.info(f"Found {len(devices)} Chromecast(s)")
    except Exception as e:
        log.warning(f"Chromecast scan failed: {e}")
    return devices


def _server_model(server: str) -> str:
    for token in reversed(server.split()):
        low = token.lower()
        if not low.startswith("upnp/") and not low.startswith("dlnadoc/"):
            return token
    return "DLNA Renderer"


async def _scan_dlna():
    devices, seen = [], set()
    if not HAS_UPNP:
        return devices

    async def on_response(headers):
        try:
            usn = headers.get("USN", "") or ""
            location = headers.get("LOCATION", "") or ""
            server = headers.get("SERVER", "") or ""
            friendly = headers.get("_FRIENDLY_NAME", "") or ""
            if not location:
                return
            parsed = urlparse(location)
            ip = parsed.hostname or ""
            port = parsed.port or 80
            device_id = usn.split("::", 1)[0]
            if not device_id or device_id in seen:
                return
            seen.add(device_id)
            name = friendly or server or f"DLNA Renderer ({ip})"
            devices.append(device_record(f"dlna-{device_id}", name, "dlna", _server_model(server), ip, port, location))
        except Exception as e:
            log.debug(f"Error parsing SSDP response: {e}")

    try:
        await async_search(search_target=DLNA_RENDERER, timeout=5, async_callback=on_response)
        log.info(f"Found {len(devices)} DLNA renderer(s)")
    except Exception as e:
        log.warning(f"DLNA scan failed: {e}")
    return devices


class DeviceCache:
    def __init__(self):
        self.devices = []
        self.scanned_at = 0.0
        self.scanning = False
        self.finished = asyncio.Event()
        self.finished.set()

    async def scan(self):
        self.scanning = True
        self.finished = asyncio.Event()
        try:
            results = await asyncio.gather(asyncio.to_thread(_scan_chromecasts), _scan_dlna(), return_exceptions=True)
            found = []
            for result in results:
                if not isinstance(result, BaseException):
                    found.extend(result)
            self.devices = found
            self.scanned_at = time.monotonic()
            return list(found)
        finally:
            self.scanning = False
            self.finished.set()

    async def get(self):
        if self.scanning:
            try:
                await asyncio.wait_for(self.finished.wait(), 15)
            except asyncio.TimeoutError:
                pass
        if time.monotonic() - self.scanned_at > CACHE_TTL and not self.scanning:
            await self.scan()
        return list(self.devices)


cache = DeviceCache()

# -------------------------------------------------------------------------------------- backends

CHROMECAST_STATES = {"PLAYING": "playing", "PAUSED": "paused", "IDLE": "idle", "BUFFERING": "buffering"}
DLNA_STATES = {"PLAYING": "playing", "PAUSED_PLAYBACK": "paused", "STOPPED": "idle", "NO_MEDIA_PRESENT": "idle",
               "TRANSITIONING": "buffering"}


class ChromecastBackend:
    def __init__(self):
        self.cast = None
        self.mc = None

    async def connect(self, host, port, name, uuid):
        def work():
            cast = pychromecast.get_chromecast_from_host((host, port, uuid, None, name), tries=2, timeout=10)
            cast.wait(timeout=10)
            return cast

        self.cast = await asyncio.to_thread(work)
        self.mc = self.cast.media_controller
        log.info(f"[Chromecast] Connected to {host}:{port}")

    async def play(self, url, content_type, title, subtitle_url):
        def work():
            self.mc.play_media(url, content_type, title=title, subtitles=subtitle_url, subtitles_lang="en-US",
                               subtitles_mime="text/vtt", autoplay=True, stream_type="BUFFERED")
            self.mc.block_until_active(timeout=30)
            if subtitle_url:
                self.mc.enable_subtitle(1)

        await asyncio.to_thread(work)
        log.info(f"[Chromecast] Playing: {title or url}")

    async def pause(self):
        await asyncio.to_thread(self.mc.pause)

    async def resume(self):
        await asyncio.to_thread(self.mc.play)

    async def seek(self, seconds):
        await asyncio.to_thread(self.mc.seek, seconds)

    async def set_volume(self, level):
        await asyncio.to_thread(self.cast.set_volume, level)

    async def stop(self):
        if self.mc:
            await asyncio.to_thread(self.mc.stop)

    async def disconnect(self):
        if self.cast:
            try:
                await asyncio.to_thread(self.cast.disconnect, timeout=5)
            except Exception:
                pass

    async def status(self):
        if not self.mc:
            return idle_status()
        s = self.mc.status
        cast_status = getattr(self.cast, "status", None)
        return {
            "state": CHROMECAST_STATES.get(getattr(s, "player_state", None), "idle") if s else "idle",
            "current_time": (getattr(s, "current_time", 0) or 0) if s else 0,
            "duration": (getattr(s, "duration", 0) or 0) if s else 0,
            "volume": getattr(cast_status, "volume_level", 0) if cast_status else 0,
            "title": getattr(s, "title", None) if s else None,
        }


class DLNABackend:
    def __init__(self):
        self.device = None

    async def connect(self, location):
        from async_upnp_client.aiohttp import AiohttpRequester
        from async_upnp_client.client_factory import UpnpFactory
        from async_upnp_client.profiles.dlna import DmrDevice

        factory = UpnpFactory(AiohttpRequester())
        upnp_device = await factory.async_create_device(location)
        self.device = DmrDevice(upnp_device, None)
        log.info(f"[DLNA] Connected to {location}")

    async def play(self, url, content_type, title, subtitle_url):
        metadata = didl_lite(title, url, content_type, subtitle_url)
        await self.device.async_set_transport_uri(url, title, metadata)
        await self.device.async_play()
        log.info(f"[DLNA] Playing: {title}")

    async def pause(self):
        await self.device.async_pause()

    async def resume(self):
        await self.device.async_play()

    async def seek(self, seconds):
        await self.device.async_seek_rel_time(seek_target(seconds))

    async def set_volume(self, level):
        await self.device.async_set_volume_level(level)

    async def stop(self):
        if self.device:
            await self.device.async_stop()

    async def disconnect(self):
        self.device = None

    async def status(self):
        if not self.device:
            return idle_status()
        try:
            await self.device.async_update()
        except Exception:
            pass
        d = self.device
        return {
            "state": DLNA_STATES.get(str(getattr(d, "transport_state", "") or "").upper(), "idle"),
            "current_time": getattr(d, "media_position", None) or 0,
            "duration": getattr(d, "media_duration", None) or 0,
            "volume": getattr(d, "volume_level", None) or 0,
            "title": getattr(d, "media_title", None),
        }


class Session:
    backend = None
    device_id = None
    device = None


session = Session()
# Plays, controls and stops one after another: a stop must not run while a play connects.
session_lock = asyncio.Lock()


async def stop_session():
    backend = session.backend
    if backend is not None:
        try:
            await backend.stop()
        except Exception as e:
            log.warning(f"Error stopping playback: {e}")
        try:
            await backend.disconnect()
        except Exception as e:
            log.warning(f"Error disconnecting: {e}")
    session.backend = session.device_id = session.device = None


# ------------------------------------------------------------------------------------------ routes

@app.get("/health")
async def health():
    return {"status": "ok", "chromecast": HAS_PYCHROMECAST, "dlna": HAS_UPNP}


@app.get("/devices")
async def devices():
    return {"devices": await cache.get()}


@app.post("/devices/refresh")
async def refresh_devices():
    return {"devices": await cache.scan()}


@app.post("/play")
async def play(req: PlayRequest):
    async with session_lock:
        await stop_session()
        device = next((d for d in await cache.get() if d["id"] == req.device_id), None)
        if device is None:
            raise HTTPException(404, f"Device not found: {req.device_id}")
        if device["type"] == "chromecast":
            if not HAS_PYCHROMECAST:
                raise HTTPException(503, "pychromecast not installed")
            backend = ChromecastBackend()
            uuid = device["id"][len("chromecast-"):] if device["id"].startswith("chromecast-") else None
            await backend.connect(device["ip"], device["port"] or 8009, device["name"], uuid)
        else:
            if not HAS_UPNP:
                raise HTTPException(503, "async-upnp-client not installed")
            backend = DLNABackend()
            await backend.connect(device["location"])
        content_type = req.content_type or content_type_for(req.media_url)
        if req.title:
            title = req.title
        elif req.image_id:
            title = f"Mirrowdale #{req.image_id}"
        else:
            title = "Mirrowdale Cast"
        try:
            await backend.play(req.media_url, content_type, title, req.subtitle_url)
        except Exception:
            # A device that took the connection but not the media is let go again.
            try:
                await backend.disconnect()
            except Exception:
                pass
            raise
        session.backend, session.device_id, session.device = backend, device["id"], device
        return {"success": True, "device_id": device["id"], "device_name": device["name"],
                "device_type": device["type"], "device_host": device["ip"], "media_url": req.media_url}


@app.post("/control")
async def control(req: ControlRequest):
    async with session_lock:
        backend = session.backend
        if backend is None:
            raise HTTPException(409, "No active cast session")
        if req.action == "pause":
            await backend.pause()
        elif req.action in ("resume", "play"):
            await backend.resume()
        elif req.action == "seek":
            if req.value is None:
                raise HTTPException(400, "Seek requires a value")
            await backend.seek(req.value)
        elif req.action == "volume":
            if req.value is None:
                raise HTTPException(400, "Volume requires a value")
            await backend.set_volume(min(max(req.value, 0.0), 1.0))
        else:
            raise HTTPException(400, f"Unknown action: {req.action}")
        return await backend.status()


@app.post("/stop")
async def stop(_request: Request):
    async with session_lock:
        await stop_session()
    return {"success": True, "status": "idle"}


@app.get("/status")
async def status():
    backend = session.backend
    if backend is None:
        return {"status": "idle", "active": False, "current_time": 0, "duration": 0, "volume": 0, "title": None,
                "device_id": None, "device_name": None}
    s = await backend.status()
    return {"status": s["state"], "active": True, "position": s["current_time"], "current_time": s["current_time"],
            "duration": s["duration"], "volume": s["volume"], "title": s["title"], "device_id": session.device_id,
            "device_name": session.device["name"]}


if __name__ == "__main__":
    import uvicorn

    uvicorn.run(app, host="127.0.0.1", port=int(os.environ.get("PORT", "18006")), log_level="info")
