#pragma once
// A forward HTTP proxy on a loopback port that the web-video fetcher (yt-dlp) is made to send
// every request through.  yt-dlp follows redirects, reads manifests and fetches fragments from
// addresses it finds on the way; none of those can be checked before it runs.  The proxy checks
// each one as it comes: the host of every CONNECT and every absolute request is resolved here
// and refused unless every address it has is public and none is the machine's own
// (`util::check_outside_host`; the machine's addresses are read again at connect time), and the
// connection goes to an address that was checked, never to a name resolved again, so a
// redirect to the machine itself or a name that answers differently a moment later reaches
// nothing.
//
// The proxy has its own threads (a slow or silent site never holds a thread that answers the
// library), a time limit on every step, and a cap on the tunnels open at once.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirrowdale::services::web_download {

struct OutsideProxyOptions {
    // Where a host may be reached: the checked addresses, or the refusal.  Tests put their own in.
    std::function<std::expected<std::vector<boost::asio::ip::address>, std::string>(std::string_view host)> check;
    std::chrono::milliseconds head_time{std::chrono::seconds(15)};
    std::chrono::milliseconds connect_time{std::chrono::seconds(15)};
    // A tunnel through which nothing passed for this long is closed.
    std::chrono::milliseconds idle_time{std::chrono::seconds(60)};
    std::size_t max_tunnels = 64;
    std::size_t threads = 4;
};

class OutsideProxy {
public:
    // Binds 127.0.0.1 on a port of the system's choice and starts serving.
    static std::expected<std::unique_ptr<OutsideProxy>, std::string> start(OutsideProxyOptions options = {});
    ~OutsideProxy();
    OutsideProxy(const OutsideProxy&) = delete;
    OutsideProxy& operator=(const OutsideProxy&) = delete;

    // "http://127.0.0.1:{port}", for yt-dlp's --proxy.
    std::string url() const;
    std::uint16_t port() const;

    struct Impl;

private:
    explicit OutsideProxy(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The process's proxy for web-video fetches, started on first use; nothing when it cannot be
// started (then nothing is fetched).
std::expected<std::string, std::string> shared_outside_proxy_url();

}  // namespace mirrowdale::services::web_download
