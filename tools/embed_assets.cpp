// Build-time generator of the embedded web interface table.
//
//   mirrowdale_embed_assets <dist-dir> <fallback-dir> <output.cpp>
//
// Every regular file of <dist-dir> (or of <fallback-dir> when <dist-dir> holds no index.html) is
// compressed with Brotli and written as a byte array keyed by its path with a leading "/" (the
// ".br" and ".gz" siblings that scripts/build-frontend makes for the HTTP server are left out, a
// ".br" sibling that unpacks to its file standing in for compressing that file again). The
// SHA-256 of every ".js" file enters the global script hashes; the hashes of the inline scripts
// of every ".html" file enter that page's list. The output is written to a temporary file and
// renamed, so an interrupted build never leaves a half-written table behind.

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/script_hashes.hpp"

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string path;
    std::string unpacked;
    std::string stored;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        std::cerr << "brotli compression failed\n";
        std::exit(1);
    }
    out.resize(size);
    return out;
}

// The Brotli sibling scripts/build-frontend made for the HTTP server ("app.js.br"), when it is not
// older than its file and unpacks to exactly its bytes: compressing at the highest quality is the
// slow part of this step, and the sibling is that work already done.
std::optional<std::string> reusable_sibling(const fs::path& file, const std::string& unpacked) {
    fs::path sibling = file;
    sibling += ".br";
    std::error_code ec;
    if (!fs::is_regular_file(sibling, ec)) return std::nullopt;
    const auto sibling_time = fs::last_write_time(sibling, ec);
    if (ec || sibling_time < fs::last_write_time(file, ec) || ec) return std::nullopt;
    std::string stored = read_file(sibling);
    std::string check(unpacked.size(), '\0');
    size_t size = check.size();
    // One byte of room past the file's size tells a longer stream from an exact one.
    check.push_back('\0');
    size_t room = check.size();
    if (BrotliDecoderDecompress(stored.size(), reinterpret_cast<const uint8_t*>(stored.data()), &room,
                                reinterpret_cast<uint8_t*>(check.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        room != size || check.compare(0, size, unpacked) != 0)
        return std::nullopt;
    return stored;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
        if (i % 32 == 31) out << '\n';
    }
    if (bytes.empty()) out << '0';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: mirrowdale_embed_assets <dist-dir> <fallback-dir> <output.cpp>\n";
        return 2;
    }
    fs::path dist = argv[1];
    std::error_code ec;
    const bool fallback = !fs::is_regular_file(dist / "index.html", ec);
    if (fallback) dist = argv[2];

    std::vector<Entry> entries;
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        // The compressed siblings made for the HTTP server ("app.js.br") are not files of their own.
        const auto ext = it->path().extension();
        if ((ext == ".br" || ext == ".gz") && fs::is_regular_file(fs::path(it->path()).replace_extension(), ec))
            continue;
        Entry e;
        e.path = fs::relative(it->path(), dist).generic_string();
        e.path.insert(e.path.begin(), '/');
        e.unpacked = read_file(it->path());
        auto sibling = reusable_sibling(it->path(), e.unpacked);
        e.stored = sibling ? std::move(*sibling) : compress(e.unpacked);
        entries.push_back(std::move(e));
    }
    if (ec) {
        std::cerr << "cannot read " << dist << ": " << ec.message() << "\n";
        return 1;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

    std::ostringstream out;
    out << "// Generated by mirrowdale_embed_assets from " << (fallback ? "the fallback page" : "frontend/dist")
        << ". Do not edit.\n#include \"config/embedded_assets_data.hpp\"\n\n"
        << "namespace mirrowdale::config::generated {\nnamespace {\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        out << "const unsigned char stored_" << i << "[] = {\n";
        write_bytes(out, entries[i].stored);
        out << "};\n";
    }
    std::vector<std::string> global;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (const auto& e : entries) {
        if (ends_with(e.path, ".js")) global.push_back(mirrowdale::config::csp_sha256(e.unpacked));
        if (ends_with(e.path, ".html")) {
            std::vector<std::string> hashes;
            for (const auto& script : mirrowdale::config::inline_scripts(e.unpacked))
                hashes.push_back(mirrowdale::config::csp_sha256(script));
            pages.emplace_back(e.path, std::move(hashes));
        }
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        out << "const char* const page_hashes_" << i << "[] = {";
        for (const auto& h : pages[i].second) out << c_string(h) << ", ";
        out << "nullptr};\n";
    }
    out << "}  // namespace\n\nconst EmbeddedFile kFiles[] = {\n";
    for (size_t i = 0; i < entries.size(); ++i)
        out << "    {" << c_string(entries[i].path) << ", stored_" << i << ", " << entries[i].stored.size() << ", "
            << entries[i].unpacked.size() << "},\n";
    if (entries.empty()) out << "    {nullptr, nullptr, 0, 0},\n";
    out << "};\nconst std::size_t kFileCount = " << entries.size() << ";\n\nconst char* const kGlobalHashes[] = {";
    for (const auto& h : global) out << c_string(h) << ", ";
    out << "nullptr};\nconst std::size_t kGlobalHashCount = " << global.size() << ";\n\nconst PageHashes kPageHashes[] = {\n";
    for (size_t i = 0; i < pages.size(); ++i)
        out << "    {" << c_string(pages[i].first) << ", page_hashes_" << i << ", " << pages[i].second.size() << "},\n";
    if (pages.empty()) out << "    {nullptr, nullptr, 0},\n";
    out << "};\nconst std::size_t kPageHashCount = " << pages.size() << ";\n"
        << "const bool kIsFallbackPage = " << (fallback ? "true" : "false") << ";\n\n"
        << "}  // namespace mirrowdale::config::generated\n";

    fs::path target = argv[3];
    fs::create_directories(target.parent_path(), ec);
    fs::path temp = target;
    temp += ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file.flush()) {
            std::cerr << "cannot write " << temp << "\n";
            return 1;
        }
    }
    fs::rename(temp, target, ec);
    if (ec) {
        std::cerr << "cannot rename " << temp << ": " << ec.message() << "\n";
        return 1;
    }
    return 0;
}
