#pragma once
// The hashes that identify a file's content, all XXH64 with seed 0 written as 16 lower-case
// hexadecimal digits.
//
// The content hash reads at most two 64 KiB blocks and the sample hash at most three 16 KiB
// blocks, whatever the file's size, so hashing a large video costs no more than a small picture.
// Each call opens the file once and takes the size from the open descriptor, so size and blocks
// come from the same file even if its name is replaced meanwhile. Only regular files are hashed
// (a named pipe would otherwise block the reader forever). No state is kept; any thread that may
// block may call these.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace mirrowdale::services {

// A 64-bit digest as exactly 16 lower-case hexadecimal digits, zero-padded.
std::string hash_text(std::uint64_t digest);

// The content hash: the file size as 8 little-endian bytes, the first min(size, 64 KiB) bytes
// and, for files over 128 KiB, the last 64 KiB. Fails with the I/O error's text, including a file
// that became shorter between the size read and a block read.
std::expected<std::string, std::string> fast_file_hash(const std::filesystem::path& path);
// As above, keeping the first block it read (the first min(size, 64 KiB) bytes) in `head`, for a
// reader of the file's header.
std::expected<std::string, std::string> fast_file_hash(const std::filesystem::path& path, std::string& head);

// The sample hash: the size as 8 little-endian bytes, then for files over 48 KiB three 16 KiB
// blocks (start, middle, end), otherwise the whole file. Nothing on any failure.
std::optional<std::string> sample_file_hash(const std::filesystem::path& path);

// The hash of the whole content (no size prefix), streamed in 64 KiB blocks. Import uses it to
// confirm that two files with one content hash really hold the same bytes; uploads store it.
std::expected<std::string, std::string> full_file_hash(const std::filesystem::path& path);

}  // namespace mirrowdale::services
