/*
 * Tells an import's media format from its leading bytes and checks it against the format its
 * extension names. Detection handles RIFF containers by themselves, then walks a table of marks;
 * the expected format comes from a second table, and the final check compares the two results.
 * Both tables are constant and no state is kept, so the functions can be called in any order.
 */
#include "services/media/media_signature.hpp"

#include <array>

#include "services/media/media_files.hpp"

namespace mirrowdale::services {

namespace {

using namespace std::string_view_literals;

// Matches when `bytes` stands at offset `at`. The marks are string_view literals because some hold
// a NUL: converted from a plain C string, "MM\0*" would shrink to "MM".
struct Magic {
    std::size_t at;
    std::string_view bytes;
    MediaSignature kind;
};

// Fixed marks at fixed places. RIFF files (WebP, AVI) name their form at byte 8; ISO media names
// its first box at byte 4, which is "ftyp" in files of this century and a bare movie box in
// early QuickTime files.
constexpr std::array<Magic, 18> kMagics{{
    {0, "\x89PNG\r\n\x1a\n"sv, MediaSignature::Png},
    {0, "\xff\xd8\xff"sv, MediaSignature::Jpeg},
    {0, "GIF87a"sv, MediaSignature::Gif},
    {0, "GIF89a"sv, MediaSignature::Gif},
    {0, "BM"sv, MediaSignature::Bmp},
    {0, "II*\0"sv, MediaSignature::Tiff},
    {0, "MM\0*"sv, MediaSignature::Tiff},
    {0, "II+\0"sv, MediaSignature::Tiff},
    {0, "MM\0+"sv, MediaSignature::Tiff},
    {0, "\x76\x2f\x31\x01"sv, MediaSignature::Exr},
    {0, "\x1a\x45\xdf\xa3"sv, MediaSignature::Matroska},
    {4, "ftyp"sv, MediaSignature::IsoMedia},
    {4, "moov"sv, MediaSignature::IsoMedia},
    {4, "mdat"sv, MediaSignature::IsoMedia},
    {4, "wide"sv, MediaSignature::IsoMedia},
    {4, "free"sv, MediaSignature::IsoMedia},
    {4, "skip"sv, MediaSignature::IsoMedia},
    {4, "pnot"sv, MediaSignature::IsoMedia},
}};

// The length test comes first, so short input gives false and substr is not asked for a start past
// the end, which would throw. "WEBP" at 8 needs 12 bytes; 11 fail.
bool holds_at(std::string_view bytes, std::size_t at, std::string_view mark) {
    return bytes.size() >= at + mark.size() && bytes.substr(at, mark.size()) == mark;
}

struct Named {
    std::string_view extension;
    MediaSignature kind;
};

// Several extensions may share a kind. No row gives Exr, so such content is detected but matches
// no name.
constexpr std::array<Named, 13> kByExtension{{
    {"png", MediaSignature::Png},       {"jpg", MediaSignature::Jpeg},      {"jpeg", MediaSignature::Jpeg},
    {"gif", MediaSignature::Gif},       {"webp", MediaSignature::Webp},     {"bmp", MediaSignature::Bmp},
    {"tif", MediaSignature::Tiff},      {"tiff", MediaSignature::Tiff},     {"mp4", MediaSignature::IsoMedia},
    {"mov", MediaSignature::IsoMedia},  {"mkv", MediaSignature::Matroska},  {"webm", MediaSignature::Matroska},
    {"avi", MediaSignature::Avi},
}};

}  // namespace

std::optional<MediaSignature> detect_media_signature(std::string_view first_bytes) {
    if (holds_at(first_bytes, 0, "RIFF")) {
        if (holds_at(first_bytes, 8, "WEBP")) return MediaSignature::Webp;
        if (holds_at(first_bytes, 8, "AVI ")) return MediaSignature::Avi;
        // Other RIFF forms stop here, since their size field at byte 4 could pass for a box name
        // in the table.
        return std::nullopt;
    }
    // Rows are tried in order and the first match wins.
    for (const auto& magic : kMagics)
        if (holds_at(first_bytes, magic.at, magic.bytes)) return magic.kind;
    return std::nullopt;
}

std::optional<MediaSignature> expected_media_signature(const std::filesystem::path& path) {
    auto extension = lowercase_extension(path);
    if (!extension) return std::nullopt;
    for (const auto& row : kByExtension)
        if (row.extension == *extension) return row.kind;
    return std::nullopt;
}

bool content_matches_name(const std::filesystem::path& path, std::string_view first_bytes) {
    auto expected = expected_media_signature(path);
    // Two empty optionals compare equal, so without the first test an unsupported extension with
    // unknown bytes would pass.
    return expected && detect_media_signature(first_bytes) == expected;
}

}  // namespace mirrowdale::services
