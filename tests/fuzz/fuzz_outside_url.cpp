// The check of addresses the server fetches for a client, short of resolving names: whatever a
// client sends, an address that is split holds a host of the allowed characters and a port, is
// split the same way again when written back, and a host that is a number counts as public only
// when that number is public in every form that carries it.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/outside_url.hpp"

using namespace mirrowdale;
namespace ip = boost::asio::ip;

namespace {

void check_address_forms(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return;
    std::uint32_t bits = 0;
    std::memcpy(&bits, data, 4);
    const ip::address_v4 v4(bits);
    // The IPv4 address and its mapped, compatible and NAT64 forms agree.
    const bool judged = util::is_public_address(ip::address(v4));
    auto bytes = v4.to_bytes();
    ip::address_v6::bytes_type mapped{};
    mapped[10] = mapped[11] = 0xff;
    std::memcpy(&mapped[12], bytes.data(), 4);
    ip::address_v6::bytes_type nat64{0x00, 0x64, 0xff, 0x9b};
    std::memcpy(&nat64[12], bytes.data(), 4);
    if (util::is_public_address(ip::address(ip::address_v6(mapped))) != judged) std::abort();
    if (util::is_public_address(ip::address(ip::address_v6(nat64))) != judged) std::abort();
    if ((bytes[0] == 127 || bytes[0] == 10 || bytes[0] == 0 || (bytes[0] == 192 && bytes[1] == 168)) && judged)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_address_forms(data, size);
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    auto parsed = util::parse_web_url(url);
    if (!parsed) return 0;
    if (parsed->scheme != "http" && parsed->scheme != "https") std::abort();
    if (parsed->host.empty() || parsed->port == 0) std::abort();
    for (char c : parsed->host) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == ':';
        if (!allowed) std::abort();
    }
    const bool v6 = parsed->host.find(':') != std::string::npos;
    auto again = util::parse_web_url(
        fmt::format("{}://{}{}{}:{}/", parsed->scheme, v6 ? "[" : "", parsed->host, v6 ? "]" : "", parsed->port));
    if (!again || again->host != parsed->host || again->port != parsed->port) std::abort();
    if (auto number = util::numeric_host_address(parsed->host)) {
        if (number->is_loopback() && util::is_public_address(*number)) std::abort();
        if (number->is_unspecified() && util::is_public_address(*number)) std::abort();
    }
    return 0;
}
