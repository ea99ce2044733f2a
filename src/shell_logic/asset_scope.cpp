/*
 * Decides which files may be read for asset requests and which bytes of them to send. AssetScope
 * keeps a list of canonical folders behind a shared mutex: grants take it exclusively, lookups
 * share it. resolve does no URL decoding, so the path of a URL has to pass through percent_decode
 * first. parse_range is independent of the scope and works purely on the header text, the file
 * size and a cap.
 */
#include "shell_logic/asset_scope.hpp"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

namespace mirrowdale::shell_logic {

namespace fs = std::filesystem;

bool path_within(const fs::path& path, const fs::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty()) continue;  // a trailing separator
        // Comparing components rather than text keeps /a/bc out of /a/b, which a plain string
        // prefix would let in.
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

std::expected<void, std::string> AssetScope::allow_directory(const fs::path& dir) {
    std::error_code ec;
    // Stored in canonical form because resolve compares canonical paths; a folder kept under a
    // link's name would never match. The disk access happens before the lock is taken.
    auto canonical = fs::canonical(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot grant {}: {}", dir.string(), ec.message()));
    std::unique_lock lock(mutex_);
    for (const auto& d : dirs_)
        if (d == canonical) return {};
    dirs_.push_back(std::move(canonical));
    return {};
}

std::expected<fs::path, std::string> AssetScope::resolve(const fs::path& requested) const {
    if (!requested.is_absolute()) return std::unexpected(std::string("asset path is not absolute"));
    std::error_code ec;
    auto canonical = fs::canonical(requested, ec);
    if (ec) return std::unexpected(fmt::format("asset not found: {}", ec.message()));
    // Folders, devices and sockets are refused, and so is a file whose status cannot be read.
    if (!fs::is_regular_file(canonical, ec)) return std::unexpected(std::string("asset is not a file"));
    std::shared_lock lock(mutex_);
    for (const auto& d : dirs_)
        if (path_within(canonical, d)) return canonical;
    return std::unexpected(std::string("asset path is outside the allowed scope"));
}

std::vector<fs::path> AssetScope::directories() const {
    std::shared_lock lock(mutex_);
    return dirs_;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow the percent sign: "%2" has size 2, so at i = 0 the test 2 >=
        // 2 rejects it.
        if (i + 2 >= text.size()) return std::nullopt;
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        // from_chars stops quietly at the first character that is not a hex digit, so "%2g" is
        // caught only by the pointer check.
        if (ec != std::errc() || ptr != text.data() + i + 3) return std::nullopt;
        if (value == 0) return std::nullopt;  // a NUL cannot be part of a path
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

namespace {

// Accepts plain decimal digits and nothing else; a sign, an inner blank or a value beyond 64 bits
// gives nothing.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

RangeAnswer parse_range(std::string_view header, std::uint64_t size, std::uint64_t max_length) {
    header = trim(header);
    if (!header.starts_with("bytes=")) return {};
    auto spec = trim(header.substr(6));
    spec = trim(spec.substr(0, spec.find(',')));
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    auto first_text = trim(spec.substr(0, dash)), last_text = trim(spec.substr(dash + 1));
    ByteRange r;
    if (first_text.empty()) {
        auto suffix = number(last_text);
        if (!suffix) return {};
        if (*suffix == 0 || size == 0) return {RangeResult::Unsatisfiable, {}};
        // With size 1000, "-500" gives 500 to 999, and "-2000" gives the whole file, 0 to 999,
        // instead of wrapping below zero.
        r.first = *suffix >= size ? 0 : size - *suffix;
        r.last = size - 1;
    } else {
        auto first = number(first_text);
        if (!first) return {};
        // An open end borrows `first` for now so that the order check passes; the real end is
        // filled in once `first` is known to lie inside the file.
        std::optional<std::uint64_t> last = last_text.empty() ? std::optional<std::uint64_t>(*first) : number(last_text);
        if (!last || *last < *first) return {};
        // Must come before the uses of size - 1 below, which would wrap for an empty file.
        if (*first >= size) return {RangeResult::Unsatisfiable, {}};
        if (last_text.empty()) last = size - 1;
        r.first = *first;
        r.last = std::min(*last, size - 1);
    }
    // "bytes=0-" on 1000 bytes with a cap of 100 becomes 0 to 99; a cap of 0 means no limit.
    if (max_length > 0 && r.length() > max_length) r.last = r.first + max_length - 1;
    return {RangeResult::Partial, r};
}

}  // namespace mirrowdale::shell_logic
