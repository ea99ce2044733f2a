#pragma once
// The web interface's built files, carried inside the program Brotli-compressed and found by
// path. The table is read-only and shared; every lookup decompresses into a buffer of its own, so
// lookups on several threads never wait for each other.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mirrowdale::config {

// A file answered for a request of the app scheme: its table path, bytes and content type.
struct ServedAsset {
    std::string path;
    std::string bytes;
    std::string content_type;
};

class EmbeddedAssets {
public:
    // The table the build generated.
    static const EmbeddedAssets& built_in();

    // The unpacked bytes of the entry at `path` ("/index.html"), or nothing.
    std::optional<std::string> lookup(std::string_view path) const;
    // The global script hashes followed by the page hashes of `path`.
    std::vector<std::string> hashes(std::string_view path) const;
    // Every path of the table, in table order.
    std::vector<std::string> paths() const;
    // Answers a request path of the app scheme: the path itself, then with ".html", then with
    // "/index.html", then the longest tail of the path naming a file (what a page at a nested
    // address asks for relative to it), then "/index.html" — so a client-side route of the
    // interface gets the page. A path under "assets" never falls back to the page.
    std::optional<ServedAsset> serve(std::string_view request_path) const;
    // True when the build found no built interface and embedded our own minimal page.
    bool is_fallback_page() const;

private:
    EmbeddedAssets();
    std::unordered_map<std::string_view, std::size_t> files_;
    std::unordered_map<std::string_view, std::size_t> pages_;
};

// The content type answered for a file, by its extension ("application/octet-stream" otherwise).
std::string_view content_type_for(std::string_view path);

// Decompresses a Brotli stream; nothing when it is not a valid stream.
std::optional<std::string> brotli_decompress(std::string_view stored);

}  // namespace mirrowdale::config
