/*
 * Computes XXH64 digests of files, either over a few blocks picked by a plan function or over the
 * whole stream. ReadFile opens and checks the file, and its reads take explicit offsets, so no
 * file position has to be tracked. hash_blocks feeds the size and then the planned blocks, so the
 * content and sample hashes differ only in their plan; full_file_hash reads to the end instead.
 * Failures travel as error texts, except from sample_file_hash, which drops them.
 */
#include "services/import/content_hash.hpp"
#include "util/try.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <fmt/format.h>

namespace mirrowdale::services {
namespace {

// The block sizes are part of the hashes: another value gives other digests for the same file,
// which no longer match those already recorded.
constexpr std::uint64_t kContentBlock = 64 * 1024;
constexpr std::uint64_t kSampleBlock = 16 * 1024;
constexpr std::uint64_t kSampleWhole = 3 * kSampleBlock;

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

struct StateDeleter {
    void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
};
using State = std::unique_ptr<XXH64_state_t, StateDeleter>;

// Null when the state cannot be allocated, so callers check it before feeding.
State new_state() {
    State s(XXH64_createState());
    if (s) XXH64_reset(s.get(), 0);
    return s;
}

// One open file, read by offset. Closing is tied to its lifetime.
class ReadFile {
public:
    static std::expected<ReadFile, std::string> open(const std::filesystem::path& path) {
        // O_NONBLOCK keeps the open itself from waiting on a pipe; regular files ignore it.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return std::unexpected(errno_text(errno));
        // From here `file` owns the descriptor, and the early returns below close it.
        ReadFile file(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
        // A read-only open succeeds on a directory, so it has to be turned away here.
        if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
        if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Not a regular file"));
        file.size_ = static_cast<std::uint64_t>(st.st_size);
        return file;
    }
    // The source is left with -1, so its destructor does not close the descriptor a second time.
    ReadFile(ReadFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
    ReadFile& operator=(ReadFile&&) = delete;
    ~ReadFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    std::uint64_t size() const { return size_; }

    // Reads exactly `len` bytes at `offset`, failing when the file ends first.
    std::expected<void, std::string> read_exact(std::uint64_t offset, char* buf, std::size_t len) const {
        // pread may return fewer bytes than asked, so the loop goes on from `done` until the block
        // is full.
        std::size_t done = 0;
        while (done < len) {
            ssize_t n = ::pread(fd_, buf + done, len - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(errno_text(errno));
            if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    // Reads up to `len` bytes at `offset`; 0 means the end of the file.
    std::expected<std::size_t, std::string> read_some(std::uint64_t offset, char* buf, std::size_t len) const {
        for (;;) {
            ssize_t n = ::pread(fd_, buf, len, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(errno_text(errno));
            return static_cast<std::size_t>(n);
        }
    }

private:
    explicit ReadFile(int fd) : fd_(fd) {}
    int fd_;
    std::uint64_t size_ = 0;
};

void feed_size(XXH64_state_t* s, std::uint64_t size) {
    std::array<unsigned char, 8> le{};
    // Shifting fixes the byte order on every machine: size 65537 becomes 01 00 01 followed by five
    // zero bytes.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(size >> (8 * i));
    XXH64_update(s, le.data(), le.size());
}

// Feeds the blocks [offset, offset + len) in order; stops at the first failed read.
struct Block {
    std::uint64_t offset;
    std::uint64_t len;
};

// `head`, when given, receives the first block read.
std::expected<std::string, std::string> hash_blocks(const std::filesystem::path& path,
                                                    std::vector<Block> (*plan)(std::uint64_t),
                                                    std::string* head = nullptr) {
    TRY(file, ReadFile::open(path));
    State state = new_state();
    if (!state) return std::unexpected(std::string("out of memory"));
    feed_size(state.get(), file.size());
    // The buffer holds one content block, so no plan may return a longer one; the largest sample
    // block is 48 KiB.
    std::vector<char> buf(kContentBlock);
    bool first = true;
    for (const Block& b : plan(file.size())) {
        TRY_OK(file.read_exact(b.offset, buf.data(), b.len));
        XXH64_update(state.get(), buf.data(), b.len);
        if (head && std::exchange(first, false)) head->assign(buf.data(), b.len);
    }
    return hash_text(XXH64_digest(state.get()));
}

// At 200 KiB the blocks start at 0 and 136 KiB; at exactly 128 KiB only the first is read. An
// empty file gets one block of length 0, so its digest covers the size alone.
std::vector<Block> content_plan(std::uint64_t size) {
    std::vector<Block> blocks{{0, std::min(size, kContentBlock)}};
    if (size > 2 * kContentBlock) blocks.push_back({size - kContentBlock, kContentBlock});
    return blocks;
}

// At 100 KiB the blocks start at 0, 42 and 84 KiB. Above 48 KiB they cannot overlap, and no offset
// falls below zero.
std::vector<Block> sample_plan(std::uint64_t size) {
    if (size <= kSampleWhole) return {{0, size}};
    return {{0, kSampleBlock}, {size / 2 - kSampleBlock / 2, kSampleBlock}, {size - kSampleBlock, kSampleBlock}};
}

}  // namespace

std::string hash_text(std::uint64_t digest) { return fmt::format("{:016x}", digest); }

std::expected<std::string, std::string> fast_file_hash(const std::filesystem::path& path) {
    return hash_blocks(path, content_plan);
}

std::expected<std::string, std::string> fast_file_hash(const std::filesystem::path& path, std::string& head) {
    // Clearing first leaves `head` empty when the open or the first read fails; if only the last
    // block fails, it keeps the first.
    head.clear();
    return hash_blocks(path, content_plan, &head);
}

std::optional<std::string> sample_file_hash(const std::filesystem::path& path) {
    auto h = hash_blocks(path, sample_plan);
    if (!h) return std::nullopt;
    return *h;
}

std::expected<std::string, std::string> full_file_hash(const std::filesystem::path& path) {
    TRY(file, ReadFile::open(path));
    State state = new_state();
    if (!state) return std::unexpected(std::string("out of memory"));
    std::vector<char> buf(kContentBlock);
    std::uint64_t offset = 0;
    for (;;) {
        TRY(n, file.read_some(offset, buf.data(), buf.size()));
        if (n == 0) break;
        // The digest depends on the bytes and their order, not on how they are split, so short
        // reads do no harm.
        XXH64_update(state.get(), buf.data(), n);
        offset += n;
    }
    return hash_text(XXH64_digest(state.get()));
}

}  // namespace mirrowdale::services
