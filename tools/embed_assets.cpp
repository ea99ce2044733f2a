// Build-time generator of the embedded web interface table.
//
//   mirrowdale_embed_assets <dist-dir> <fallback-dir> <output.cpp>
//
// Every regular file of <dist-dir> (or of <fallback-dir> when <dist-dir> holds no index.html) is
// compressed with Brotli and written as a byte array keyed by its path with a leading "/". The
// SHA-256 of every ".js" file enters the global script hashes; the hashes of the inline scripts
// of every ".html" file enter that page's list. The output is written to a temporary file and
// renamed, so an interrupted build never leaves a half-written table behind.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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

std::string csp_hash(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Bodies of the <script> elements without a src attribute, in document order.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    const std::string low = lower(html);
    size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string tag = low.substr(pos, tag_end - pos);
        size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                       tag.find("\nsrc=") != std::string::npos;
        if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close;
    }
    return out;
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
        Entry e;
        e.path = "/" + fs::relative(it->path(), dist).generic_string();
        e.unpacked = read_file(it->path());
        e.stored = compress(e.unpacked);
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
        if (ends_with(e.path, ".js")) global.push_back(csp_hash(e.unpacked));
        if (ends_with(e.path, ".html")) {
            std::vector<std::string> hashes;
            for (const auto& script : inline_scripts(e.unpacked)) hashes.push_back(csp_hash(script));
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
