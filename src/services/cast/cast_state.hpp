#pragma once
// The cast of a server (the state holds one): what is being cast to which device, the media
// files and streams a cast device may fetch, and where the cast add-on answers.
//
// What it promises:
// - the cast record is copied or changed under one short lock, never held across a wait;
// - a cast media id is a random version-4 UUID that opens exactly one file or one HLS stream,
//   and only until the session that registered it is released: nothing else admits a device;
// - plays run one at a time (`PlayTurn`), so two overlapping plays cannot both release the same
//   earlier cast and leave one's media recorded nowhere.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace mirrowdale::services::cast {

struct ActiveCastDevice {
    std::string id;
    std::string name;
    std::string device_type;
    std::string host;
};

struct CastSession {
    // The URL handed to the device: a cast-media URL on this host's LAN address.
    std::string media_url;
    std::optional<std::string> transcode_stream_id;
    std::optional<std::string> svp_stream_id;
    std::int64_t image_id = 0;
    double position = 0;
    double duration = 0;
    // The interpolation transition that started the SVP stream (0 without one): releasing the
    // cast stops the add-on's streams only while that start is still the latest.
    std::uint64_t svp_transition = 0;
};

struct CastSnapshot {
    std::string status = "idle";  // "idle", "casting" or "paused"
    std::optional<ActiveCastDevice> active_device;
    std::optional<CastSession> current_media;
};

// What a cast media id opens: a file, or the files of one running HLS transcode stream, or those
// of one interpolated stream of the SVP add-on.
struct CastMedia {
    std::filesystem::path file;
    std::optional<std::string> transcode_stream_id;
    std::optional<std::string> svp_stream_id;
};

class CastMediaRegistry {
public:
    // Both answer the new media id.
    std::string register_file(std::filesystem::path resolved_file);
    std::string register_stream(std::string transcode_stream_id);
    std::string register_svp_stream(std::string svp_stream_id);
    std::optional<CastMedia> lookup(std::string_view media_id) const;
    void unregister(std::string_view media_id);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, CastMedia, std::less<>> entries_;
};

// The media id inside a cast-media URL: the text after the first "/api/cast-media/" up to the
// next "/"; nothing for any other URL.
std::optional<std::string_view> cast_media_id(std::string_view url);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A running cast add-on: its loopback base URL and the headers every request to it carries.
struct CastAddonEndpoint {
    std::string base_url;
    HeaderList headers;
};

// Finds the running cast add-on; nothing while it does not run.
using CastAddonLocator = std::function<std::optional<CastAddonEndpoint>()>;

// The machine's LAN address for URLs handed to devices; nothing when there is none.
using LanAddressFinder = std::function<std::optional<std::string>()>;

class CastRuntime {
public:
    CastRuntime();
    ~CastRuntime();
    CastRuntime(const CastRuntime&) = delete;
    CastRuntime& operator=(const CastRuntime&) = delete;

    CastSnapshot snapshot() const;
    // Runs `change` on the record under its lock.
    template <class F>
    auto update(F&& change) {
        std::lock_guard lock(mutex_);
        return change(state_);
    }

    CastMediaRegistry& media() { return media_; }

    // Set by tests (a fake add-on, a loopback LAN address); empty hooks leave the callers to
    // their own ways (the add-on manager, the routing table).
    void set_addon_locator(CastAddonLocator locator);
    CastAddonLocator addon_locator() const;
    void set_lan_address_finder(LanAddressFinder finder);
    LanAddressFinder lan_address_finder() const;

    // Held for the whole of one play; the next play waits for it.
    class PlayTurn {
    public:
        explicit PlayTurn(CastRuntime* owner) : owner_(owner) {}
        PlayTurn(PlayTurn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        PlayTurn(const PlayTurn&) = delete;
        ~PlayTurn();

    private:
        CastRuntime* owner_;
    };
    boost::asio::awaitable<PlayTurn> play_turn();

private:
    struct Turns;
    mutable std::mutex mutex_;  // guards state_
    CastSnapshot state_;
    CastMediaRegistry media_;
    mutable std::mutex hooks_mutex_;  // guards the two hooks
    CastAddonLocator locator_;
    LanAddressFinder lan_finder_;
    std::unique_ptr<Turns> turns_;
};

}  // namespace mirrowdale::services::cast
