/*
 * Keeps the record of the current cast, the media a device may fetch and the replaceable lookup
 * hooks, and lets plays through one at a time. The registry, the record and the hooks each have
 * their own mutex, held only for a copy or a change. The turn of a play is a channel slot instead,
 * because it is held across waits and a coroutine waiting for it must not block a thread.
 */
#include "services/cast/cast_state.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/runtime.hpp"
#include "util/uuid.hpp"

namespace mirrowdale::services::cast {

namespace asio = boost::asio;

std::string CastMediaRegistry::register_file(std::filesystem::path resolved_file) {
    std::string id = util::new_uuid_v4();
    std::lock_guard lock(mutex_);
    // Exactly one of the three fields is filled by each register function, which is how a reader
    // of the entry tells what the id opens.
    entries_[id] = CastMedia{std::move(resolved_file), std::nullopt, std::nullopt};
    return id;
}

std::string CastMediaRegistry::register_stream(std::string transcode_stream_id) {
    std::string id = util::new_uuid_v4();
    std::lock_guard lock(mutex_);
    entries_[id] = CastMedia{{}, std::move(transcode_stream_id), std::nullopt};
    return id;
}

std::string CastMediaRegistry::register_svp_stream(std::string svp_stream_id) {
    std::string id = util::new_uuid_v4();
    std::lock_guard lock(mutex_);
    entries_[id] = CastMedia{{}, std::nullopt, std::move(svp_stream_id)};
    return id;
}

std::optional<CastMedia> CastMediaRegistry::lookup(std::string_view media_id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(media_id);
    if (it == entries_.end()) return std::nullopt;
    // Returns a copy, so the caller's entry stays usable if the id is unregistered meanwhile.
    return it->second;
}

void CastMediaRegistry::unregister(std::string_view media_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(media_id);
    // An unknown or already removed id is ignored, so releasing twice does no harm.
    if (it != entries_.end()) entries_.erase(it);
}

std::size_t CastMediaRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// The result is a view into `url`, which must outlive it. For "/api/cast-media/ab12/index.m3u8"
// the rest is "ab12/index.m3u8" and the id "ab12"; without a further slash the whole rest is the
// id.
std::optional<std::string_view> cast_media_id(std::string_view url) {
    constexpr std::string_view kMarker = "/api/cast-media/";
    auto at = url.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(at + kMarker.size());
    return rest.substr(0, rest.find('/'));
}

// A channel of one slot as the plays' async mutex: sending takes the turn, receiving gives it back.
struct CastRuntime::Turns {
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel{
        util::blocking_pool().get_executor(), 1};
};

CastRuntime::CastRuntime() : turns_(std::make_unique<Turns>()) {}
// Defined here because destroying `turns_` needs the complete `Turns`, which the header only
// declares.
CastRuntime::~CastRuntime() = default;

CastSnapshot CastRuntime::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void CastRuntime::set_addon_locator(CastAddonLocator locator) {
    std::lock_guard lock(hooks_mutex_);
    locator_ = std::move(locator);
}

CastAddonLocator CastRuntime::addon_locator() const {
    std::lock_guard lock(hooks_mutex_);
    // Handing out a copy lets the caller run the hook without holding `hooks_mutex_`.
    return locator_;
}

void CastRuntime::set_lan_address_finder(LanAddressFinder finder) {
    std::lock_guard lock(hooks_mutex_);
    lan_finder_ = std::move(finder);
}

LanAddressFinder CastRuntime::lan_address_finder() const {
    std::lock_guard lock(hooks_mutex_);
    return lan_finder_;
}

CastRuntime::PlayTurn::~PlayTurn() {
    // A moved-from turn has no owner and gives nothing back, so each turn is returned once.
    // Emptying the slot lets a waiting send complete.
    if (owner_) owner_->turns_->channel.try_receive([](boost::system::error_code) {});
}

asio::awaitable<CastRuntime::PlayTurn> CastRuntime::play_turn() {
    // Completes at once while the slot is empty, otherwise when the current holder is destroyed.
    // The turn keeps a plain pointer, so the runtime must outlive it.
    co_await turns_->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return PlayTurn(this);
}

}  // namespace mirrowdale::services::cast
