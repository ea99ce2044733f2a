/*
 * Prepares inline scripts for a Content-Security-Policy: one function picks their bodies out of an
 * HTML page, the other turns a text into its quoted hash source. They don't call each other, but a
 * body has to reach the hash byte for byte, since one changed space or letter gives another
 * digest.
 */
#include "config/script_hashes.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace mirrowdale::config {

std::string csp_sha256(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64];
    // The 32 digest bytes become 44 Base64 characters; the terminating NUL written after them fits
    // the buffer and is not counted in n.
    int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/'; }

// True when the opening tag (without "<script") carries a src attribute.
bool has_src(std::string_view tag) {
    // Both ends of each hit are tested, so "data-src" fails on the hyphen before it and "srcset"
    // on the letter after it.
    for (std::size_t pos = tag.find("src"); pos != std::string_view::npos; pos = tag.find("src", pos + 3)) {
        const bool starts = pos == 0 || is_space(tag[pos - 1]);
        std::size_t after = pos + 3;
        while (after < tag.size() && is_space(tag[after]) && tag[after] != '/') ++after;
        const bool named = after >= tag.size() || tag[after] == '=' || tag[after] == '>' || is_space(tag[after]);
        if (starts && named) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
    // Tags are searched in a lower-cased copy of equal length, so its offsets also hold in `html`,
    // from which the body is cut with its case intact.
    std::string low(html);
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        const std::size_t name_end = pos + 7;
        if (name_end < low.size() && !is_space(low[name_end]) && low[name_end] != '>') {
            pos = name_end;  // "<scripts>" or similar is no script element
            continue;
        }
        const std::size_t tag_end = low.find('>', name_end);
        if (tag_end == std::string::npos) break;
        const std::size_t close = low.find("</script", tag_end);
        // A script that is never closed ends the search; the bodies found before it are still
        // returned.
        if (close == std::string::npos) break;
        if (!has_src(std::string_view(low).substr(name_end, tag_end - name_end)))
            out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close + 8;
    }
    return out;
}

}  // namespace mirrowdale::config
