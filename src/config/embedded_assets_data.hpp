#pragma once
// The shape of the table that the build generates from the web interface's built folder. Only
// embedded_assets.cpp reads it; everyone else goes through EmbeddedAssets.

#include <cstddef>

namespace mirrowdale::config::generated {

struct EmbeddedFile {
    const char* path;             // "/index.html", "/assets/index-….js"
    const unsigned char* stored;  // Brotli stream
    std::size_t stored_size;
    std::size_t unpacked_size;
};

struct PageHashes {
    const char* path;
    const char* const* hashes;
    std::size_t count;
};

extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
extern const char* const kGlobalHashes[];
extern const std::size_t kGlobalHashCount;
extern const PageHashes kPageHashes[];
extern const std::size_t kPageHashCount;
// True when the built interface was missing and our own minimal page was embedded instead.
extern const bool kIsFallbackPage;

}  // namespace mirrowdale::config::generated
