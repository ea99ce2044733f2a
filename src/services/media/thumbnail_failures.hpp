#pragma once
// Thumbnails that could not be made, remembered per content. A file whose picture cannot be
// decoded (text named .jpg, an empty or cut-short file) would otherwise be decoded again on every
// thumbnail request and at every completion pass, and look like a thumbnail still on its way.
// Once a thumbnail of a content hash failed while its file was there, that is remembered in the
// library's `thumbnail_failures` folder (one small file per hash, holding the reason); later
// requests answer at once, the pass leaves it out, and the directory counts it as unavailable.
// A changed file has another hash and is tried afresh; one whose file was written again without
// changing its hash is forgotten by the import, so it is tried afresh too. Everything blocks on
// the file system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirrowdale::services {

// Whether a thumbnail of this content is remembered as failed.
bool thumbnail_failed(const std::filesystem::path& library_root, std::string_view file_hash);

// Remembers the failure when `source` is a regular file (one that is away says nothing about its
// content), with the decoder's reason; the first to remember it logs one Warn line naming the
// file. Answers whether the failure is remembered now.
bool remember_thumbnail_failure(const std::filesystem::path& library_root, std::string_view file_hash,
                                const std::filesystem::path& source);

// The decoder's reason remembered for this content, or nothing when none is remembered.
std::optional<std::string> thumbnail_failure_reason(const std::filesystem::path& library_root,
                                                    std::string_view file_hash);

// Forgets a remembered failure, so the content is tried again. Nothing when none is remembered.
void forget_thumbnail_failure(const std::filesystem::path& library_root, std::string_view file_hash);

// The content keys (the first 16 characters of the hash) of every remembered failure.
std::vector<std::string> failed_thumbnail_keys(const std::filesystem::path& library_root);

}  // namespace mirrowdale::services
