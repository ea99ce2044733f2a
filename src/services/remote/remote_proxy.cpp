/*
 * Holds the process-wide certificate file setting behind a mutex, and judges from the text of a
 * base URL whether it is plain http to a public or unknown host. No name is resolved.
 */
#include "services/remote/remote_proxy.hpp"
#include "util/ip_address.hpp"

#include <boost/asio/ip/address.hpp>

namespace mirrowdale::services::remote {

namespace {

std::mutex ca_file_mutex;
std::optional<std::string> ca_file_slot;

}  // namespace

std::optional<std::string> remote_ca_file() {
    std::lock_guard lock(ca_file_mutex);
    return ca_file_slot;
}

void set_remote_ca_file(std::optional<std::string> file) {
    std::lock_guard lock(ca_file_mutex);
    ca_file_slot = std::move(file);
}

bool is_cleartext_outside_private(std::string_view base_url) {
    constexpr std::string_view kScheme = "http://";
    // Other schemes, https included, answer false, as does text too short to hold the scheme.
    if (base_url.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(base_url[i])) != kScheme[i]) return false;
    std::string_view authority = base_url.substr(kScheme.size());
    // The path is cut off first so that an "@" or ":" in it is not taken for part of the host.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string host;
    if (authority.starts_with('[')) {
        // For "[::1]:8080" the bracket is at 4, so 3 characters are taken and the host is "::1".
        host = authority.substr(1, authority.find(']') - 1);
    } else {
        // Without a colon rfind gives npos, and the whole text is the host.
        host = authority.substr(0, authority.rfind(':'));
    }
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost" || host.ends_with(".localhost")) return false;
    boost::system::error_code ec;
    auto parsed = boost::asio::ip::make_address(host, ec);
    if (ec) return true;  // a name: where it leads is not known here
    auto address = util::unmapped_address(parsed);
    if (address.is_loopback()) return false;
    if (address.is_v4()) {
        auto b = address.to_v4().to_bytes();
        // The mask keeps 172.16 to 172.31: 20 & 0xF0 is 16 and matches, 32 & 0xF0 is 32 and does
        // not.
        const bool private_range = b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
                                   (b[0] == 169 && b[1] == 254);
        return !private_range;
    }
    auto v6 = address.to_v6();
    auto b = v6.to_bytes();
    // Clearing the lowest bit matches first bytes 0xFC and 0xFD, the unique-local range.
    return !(v6.is_link_local() || (b[0] & 0xFE) == 0xFC);
}

}  // namespace mirrowdale::services::remote
