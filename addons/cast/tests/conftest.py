"""Stand-ins for the cast libraries Debian does not package: a scripted Chromecast and a scripted
DLNA renderer, installed as the modules the add-on imports, so no test touches the network."""

import importlib
import pathlib
import sys
import types

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))


class Calls(list):
    def names(self):
        return [c[0] for c in self]


class FakeMediaController:
    def __init__(self, calls, fail_play=False):
        self.calls = calls
        self.fail_play = fail_play
        self.status = types.SimpleNamespace(player_state="PLAYING", current_time=12.5, duration=60.0, title="Clip")

    def play_media(self, url, content_type, **kw):
        if self.fail_play:
            raise RuntimeError("device refused the media")
        self.calls.append(("play_media", url, content_type, kw))

    def block_until_active(self, timeout):
        self.calls.append(("block_until_active", timeout))

    def enable_subtitle(self, track):
        self.calls.append(("enable_subtitle", track))

    def pause(self):
        self.calls.append(("pause",))

    def play(self):
        self.calls.append(("play",))

    def seek(self, seconds):
        self.calls.append(("seek", seconds))

    def stop(self):
        self.calls.append(("stop",))


class FakeCast:
    def __init__(self, calls, uuid="abc", fail_play=False):
        self.calls = calls
        self.uuid = uuid
        self.name = "Living Room"
        self.cast_info = types.SimpleNamespace(friendly_name="Living Room TV", model_name="Chromecast Ultra",
                                               host="10.0.0.5", port=8009)
        self.media_controller = FakeMediaController(calls, fail_play)
        self.status = types.SimpleNamespace(volume_level=0.4)

    def wait(self, timeout):
        self.calls.append(("wait", timeout))

    def set_volume(self, level):
        self.calls.append(("set_volume", level))

    def disconnect(self, timeout):
        self.calls.append(("disconnect", timeout))


class FakeDmr:
    def __init__(self, calls):
        self.calls = calls
        self.transport_state = "paused_playback"
        self.media_position = 3
        self.media_duration = 90
        self.volume_level = 0.7
        self.media_title = "Clip"

    async def async_set_transport_uri(self, url, title, metadata):
        self.calls.append(("set_transport_uri", url, title, metadata))

    async def async_play(self):
        self.calls.append(("play",))

    async def async_pause(self):
        self.calls.append(("pause",))

    async def async_seek_rel_time(self, target):
        self.calls.append(("seek", target))

    async def async_set_volume_level(self, level):
        self.calls.append(("volume", level))

    async def async_stop(self):
        self.calls.append(("stop",))

    async def async_update(self):
        raise RuntimeError("renderer did not answer")


@pytest.fixture
def cast(monkeypatch):
    """The add-on module over fake libraries, and the record of what the devices were asked."""
    calls = Calls()
    world = types.SimpleNamespace(calls=calls, fail_play=False, ssdp=[], chromecast_scan_fails=False)

    pyc = types.ModuleType("pychromecast")

    def get_chromecasts(timeout):
        if world.chromecast_scan_fails:
            raise OSError("no multicast here")
        browser = types.SimpleNamespace(stop_discovery=lambda: calls.append(("stop_discovery",)))
        return [FakeCast(calls)], browser

    def get_chromecast_from_host(host_tuple, tries, timeout):
        calls.append(("connect", host_tuple, tries, timeout))
        return FakeCast(calls, fail_play=world.fail_play)

    pyc.get_chromecasts = get_chromecasts
    pyc.get_chromecast_from_host = get_chromecast_from_host

    search = types.ModuleType("async_upnp_client.search")

    async def async_search(search_target, timeout, async_callback):
        calls.append(("ssdp", search_target, timeout))
        for headers in world.ssdp:
            await async_callback(headers)

    search.async_search = async_search
    aiohttp_mod = types.ModuleType("async_upnp_client.aiohttp")
    aiohttp_mod.AiohttpRequester = lambda: "requester"
    factory_mod = types.ModuleType("async_upnp_client.client_factory")

    class UpnpFactory:
        def __init__(self, requester):
            self.requester = requester

        async def async_create_device(self, location):
            calls.append(("describe", location))
            return "upnp-device"

    factory_mod.UpnpFactory = UpnpFactory
    dlna_mod = types.ModuleType("async_upnp_client.profiles.dlna")
    dlna_mod.DmrDevice = lambda device, handler: FakeDmr(calls)
    for name, module in {
        "pychromecast": pyc,
        "async_upnp_client": types.ModuleType("async_upnp_client"),
        "async_upnp_client.search": search,
        "async_upnp_client.aiohttp": aiohttp_mod,
        "async_upnp_client.client_factory": factory_mod,
        "async_upnp_client.profiles": types.ModuleType("async_upnp_client.profiles"),
        "async_upnp_client.profiles.dlna": dlna_mod,
    }.items():
        monkeypatch.setitem(sys.modules, name, module)
    sys.modules.pop("app", None)
    module = importlib.import_module("app")
    world.app = module
    yield world
    sys.modules.pop("app", None)
