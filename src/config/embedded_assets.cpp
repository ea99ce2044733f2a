/*
 * Answers requests for the web interface from a generated table of compressed files. The
 * constructor indexes that table by path; a request is then turned into a list of candidate paths,
 * the first one present is unpacked, and its content type follows from its extension. Script
 * hashes sit in a second index and are asked for separately. Unpacked bytes are not kept, so every
 * request for a file pays for its decompression again.
 */
#include "config/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "config/embedded_assets_data.hpp"

namespace mirrowdale::config {

namespace g = generated;

EmbeddedAssets::EmbeddedAssets() {
    // The keys are views of the table's own path strings and the values are positions in it. If a
    // path occurred twice, emplace would keep the first entry.
    for (std::size_t i = 0; i < g::kFileCount; ++i) files_.emplace(g::kFiles[i].path, i);
    for (std::size_t i = 0; i < g::kPageHashCount; ++i) pages_.emplace(g::kPageHashes[i].path, i);
}

const EmbeddedAssets& EmbeddedAssets::built_in() {
    // Built on the first call; other threads calling at that moment wait until it is complete.
    static const EmbeddedAssets table;
    return table;
}

std::optional<std::string> brotli_decompress(std::string_view stored) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    std::array<uint8_t, 64 * 1024> chunk;
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(stored.data());
    size_t avail_in = stored.size();
    // This starting value makes the loop run at least once.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t* next_out = chunk.data();
        size_t avail_out = chunk.size();
        // The decoder advances next_in and avail_in itself, so the input position carries over
        // between rounds, while the output starts at the front of the chunk each time.
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // avail_out is the space still free: with 1,000 of the 65,536 bytes left, 64,536 are
        // appended.
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    // The whole input was offered at once, so a decoder that still wants more has met a truncated
    // stream. That counts as failure like a decoding error, and the partial output is dropped.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::optional<std::string> EmbeddedAssets::lookup(std::string_view path) const {
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    const auto& file = g::kFiles[it->second];
    return brotli_decompress({reinterpret_cast<const char*>(file.stored), file.stored_size});
}

std::vector<std::string> EmbeddedAssets::hashes(std::string_view path) const {
    // A path without hashes of its own still gets the global ones.
    std::vector<std::string> out(g::kGlobalHashes, g::kGlobalHashes + g::kGlobalHashCount);
    if (auto it = pages_.find(path); it != pages_.end()) {
        const auto& page = g::kPageHashes[it->second];
        out.insert(out.end(), page.hashes, page.hashes + page.count);
    }
    return out;
}

std::vector<std::string> EmbeddedAssets::paths() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < g::kFileCount; ++i) out.emplace_back(g::kFiles[i].path);
    return out;
}

bool EmbeddedAssets::is_fallback_page() const { return g::kIsFallbackPage; }

std::optional<ServedAsset> EmbeddedAssets::serve(std::string_view request_path) const {
    // Table paths start with a slash, so "" becomes "/" and "index.html" becomes "/index.html".
    std::string base(request_path.empty() ? "/" : request_path);
    if (base.front() != '/') base.insert(base.begin(), '/');
    std::string trimmed = base;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // For "/about/" this gives "/about/", "/about.html" and "/about/index.html". The root is
    // replaced by an empty string in the last form, which would otherwise be "//index.html".
    std::vector<std::string> candidates = {base, trimmed + ".html", (trimmed == "/" ? "" : trimmed) + "/index.html"};
    // A page shown at a nested address ("/collections/1") asks for its files relative to it
    // ("/collections/assets/index.js"): the longest tail of the path that names a file is that file.
    for (auto slash = trimmed.find('/', 1); slash != std::string::npos; slash = trimmed.find('/', slash + 1))
        candidates.push_back(trimmed.substr(slash));
    // A script or stylesheet that is not there must fail as such, not arrive as the page.
    if (base.find("/assets/") == std::string::npos) candidates.push_back("/index.html");
    // The first candidate in the table decides. If it cannot be unpacked the search ends with
    // nothing, so a damaged file is not answered with a later candidate such as the page.
    for (const auto& candidate : candidates) {
        if (!files_.contains(candidate)) continue;
        auto bytes = lookup(candidate);
        if (!bytes) return std::nullopt;
        // The type comes from the file found, not from the request: "/collections/1" answered by
        // "/index.html" is "text/html".
        return ServedAsset{candidate, std::move(*bytes), std::string(content_type_for(candidate))};
    }
    return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},         {".js", "text/javascript"},      {".mjs", "text/javascript"},
        {".css", "text/css"},           {".json", "application/json"},   {".map", "application/json"},
        {".svg", "image/svg+xml"},      {".png", "image/png"},           {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},        {".gif", "image/gif"},           {".webp", "image/webp"},
        {".avif", "image/avif"},        {".bmp", "image/bmp"},           {".ico", "image/x-icon"},
        {".tif", "image/tiff"},         {".tiff", "image/tiff"},         {".woff", "font/woff"},
        {".woff2", "font/woff2"},       {".ttf", "font/ttf"},            {".otf", "font/otf"},
        {".wasm", "application/wasm"},  {".txt", "text/plain"},          {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},          {".webm", "video/webm"},         {".mkv", "video/x-matroska"},
        {".mov", "video/quicktime"},    {".avi", "video/x-msvideo"},     {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},          {".wav", "audio/wav"},           {".flac", "audio/flac"},
        {".m3u8", "application/vnd.apple.mpegurl"}, {".ts", "video/mp2t"}, {".vtt", "text/vtt"},
    };
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // A dot before the last slash belongs to a folder name, so "/v1.2/readme" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path.substr(dot));
    // Lets "/A.PNG" match ".png". Taking each character as unsigned matters because std::tolower
    // is undefined for negative values other than EOF.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [suffix, type] : kTypes)
        if (suffix == ext) return type;
    return "application/octet-stream";
}

}  // namespace mirrowdale::config
