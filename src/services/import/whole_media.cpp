#include "services/import/whole_media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace mirrowdale::services {

namespace {

// A file read at offsets; every read answers the bytes asked for or nothing.
class Reader {
public:
    explicit Reader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~Reader() {
        if (fd_ >= 0) ::close(fd_);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool open() const { return fd_ >= 0; }
    std::uint64_t size() const { return size_; }

    bool read(std::uint64_t at, void* into, std::size_t count) const {
        if (at > size_ || count > size_ - at) return false;
        auto* out = static_cast<char*>(into);
        while (count > 0) {
            auto got = ::pread(fd_, out, count, static_cast<off_t>(at));
            if (got <= 0) return false;
            out += got;
            at += static_cast<std::uint64_t>(got);
            count -= static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// --- JPEG: segments by their lengths up to each scan, the scan's data up to the next marker, and
// so on until the end marker. Bytes after it (an appended clip, padding) are not looked at.
Wholeness jpeg_wholeness(const Reader& file) {
    std::uint64_t at = 2;
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        unsigned char marker[4];
        if (!file.read(at, marker, 2)) return Wholeness::Incomplete;
        if (marker[0] != 0xFF) return Wholeness::Whole;  // not a structure we follow: the decoder judges
        if (marker[1] == 0xFF) {                         // fill byte
            ++at;
            continue;
        }
        if (marker[1] == 0xD9) return Wholeness::Whole;
        if (marker[1] == 0x01 || (marker[1] >= 0xD0 && marker[1] <= 0xD7)) {
            at += 2;
            continue;
        }
        if (!file.read(at + 2, marker + 2, 2)) return Wholeness::Incomplete;
        const std::uint64_t length = (std::uint64_t{marker[2]} << 8) | marker[3];
        at += 2 + length;
        if (at > file.size()) return Wholeness::Incomplete;
        if (marker[1] != 0xDA) continue;
        // The scan's coded data: a marker is 0xFF followed by anything but 0x00 (a stuffed byte) or a
        // restart marker.
        bool found = false;
        while (!found) {
            const auto left = file.size() - at;
            if (left < 2) return Wholeness::Incomplete;
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            if (!file.read(at, buffer.data(), count)) return Wholeness::Unreadable;
            std::size_t i = 0;
            for (; i + 1 < count; ++i) {
                if (buffer[i] != 0xFF) continue;
                const auto next = buffer[i + 1];
                if (next == 0x00 || next == 0xFF || (next >= 0xD0 && next <= 0xD7)) continue;
                found = true;
                break;
            }
            at += i;
        }
    }
}

// --- PNG: chunks by their lengths until `IEND`.
Wholeness png_wholeness(const Reader& file) {
    std::uint64_t at = 8;
    for (;;) {
        unsigned char head[8];
        if (!file.read(at, head, sizeof head)) return Wholeness::Incomplete;
        const std::uint64_t end = at + 12 + be32(head);
        if (end > file.size()) return Wholeness::Incomplete;
        if (std::memcmp(head + 4, "IEND", 4) == 0) return Wholeness::Whole;
        at = end;
    }
}

// --- MP4 / MOV: boxes.
struct Box {
    std::uint64_t start = 0, body = 0, end = 0;
    char type[5] = {};
};

// The box at `at` within `limit`; nothing when its header does not fit or its size leaves it.
std::optional<Box> read_box(const Reader& file, std::uint64_t at, std::uint64_t limit) {
    unsigned char head[16];
    if (at + 8 > limit || !file.read(at, head, 8)) return std::nullopt;
    Box box;
    box.start = at;
    std::memcpy(box.type, head + 4, 4);
    std::uint64_t size = be32(head);
    box.body = at + 8;
    if (size == 1) {
        if (at + 16 > limit || !file.read(at + 8, head + 8, 8)) return std::nullopt;
        size = be64(head + 8);
        box.body = at + 16;
    } else if (size == 0) {
        size = limit - at;  // to the end of what holds it
    }
    if (size < box.body - at || size > limit - at) return std::nullopt;
    box.end = at + size;
    return box;
}

std::optional<Box> child(const Reader& file, const Box& parent, std::string_view type, std::uint64_t skip = 0) {
    for (std::uint64_t at = parent.body + skip; at < parent.end;) {
        auto box = read_box(file, at, parent.end);
        if (!box) return std::nullopt;
        if (type == box->type) return box;
        at = box->end;
    }
    return std::nullopt;
}

// The full box's entries: its version and flags skipped, then `count` entries.
bool read_table(const Reader& file, const Box& box, std::uint64_t header, std::vector<unsigned char>& into) {
    const auto length = box.end - box.body;
    if (length < header || length > (64u << 20)) return false;
    into.resize(length);
    return file.read(box.body, into.data(), into.size());
}

// Whether every sample a track's sample table places lies inside the file.
bool samples_inside(const Reader& file, const Box& stbl) {
    auto stco = child(file, stbl, "stco");
    auto co64 = child(file, stbl, "co64");
    auto stsz = child(file, stbl, "stsz");
    auto stsc = child(file, stbl, "stsc");
    if (!(stco || co64) || !stsz || !stsc) return true;  // nothing placed, or not a table we read
    std::vector<unsigned char> offsets, sizes, runs;
    if (!read_table(file, co64 ? *co64 : *stco, 8, offsets) || !read_table(file, *stsz, 12, sizes) ||
        !read_table(file, *stsc, 8, runs))
        return false;
    const std::uint64_t chunks = be32(&offsets[4]);
    const std::size_t width = co64 ? 8 : 4;
    if (offsets.size() < 8 + chunks * width) return false;
    const std::uint32_t fixed = be32(&sizes[4]);
    const std::uint64_t samples = be32(&sizes[8]);
    if (fixed == 0 && sizes.size() < 12 + samples * 4) return false;
    const std::uint64_t run_count = be32(&runs[4]);
    if (runs.size() < 8 + run_count * 12) return false;
    std::uint64_t sample = 0;
    for (std::uint64_t r = 0; r < run_count; ++r) {
        const std::uint64_t first = be32(&runs[8 + r * 12]);
        const std::uint64_t per_chunk = be32(&runs[8 + r * 12 + 4]);
        const std::uint64_t last = r + 1 < run_count ? be32(&runs[8 + (r + 1) * 12]) : chunks + 1;
        if (first == 0 || last < first) return false;
        for (std::uint64_t c = first; c < last && c <= chunks; ++c) {
            const unsigned char* entry = &offsets[8 + (c - 1) * width];
            std::uint64_t end = co64 ? be64(entry) : be32(entry);
            for (std::uint64_t k = 0; k < per_chunk && sample < samples; ++k, ++sample)
                end += fixed != 0 ? fixed : be32(&sizes[12 + sample * 4]);
            if (end > file.size()) return false;
        }
    }
    return true;
}

Wholeness mp4_wholeness(const Reader& file) {
    std::optional<Box> moov;
    // A few bytes after the last box (padding some writers leave) hold no box to be missing.
    for (std::uint64_t at = 0; file.size() - at >= 8;) {
        auto box = read_box(file, at, file.size());
        if (!box) return Wholeness::Incomplete;  // a box runs past the end of the file
        if (std::string_view(box->type) == "moov") moov = box;
        at = box->end;
    }
    if (!moov) return Wholeness::Incomplete;
    for (std::uint64_t skip = 0;;) {
        auto trak = child(file, *moov, "trak", skip);
        if (!trak) return Wholeness::Whole;
        skip = trak->end - moov->body;
        auto mdia = child(file, *trak, "mdia");
        auto minf = mdia ? child(file, *mdia, "minf") : std::nullopt;
        auto stbl = minf ? child(file, *minf, "stbl") : std::nullopt;
        if (stbl && !samples_inside(file, *stbl)) return Wholeness::Incomplete;
    }
}

// --- Matroska / WebM: EBML elements.
struct Element {
    std::uint64_t id = 0;
    std::uint64_t body = 0;
    std::optional<std::uint64_t> size;  // nothing: "unknown", it runs to its parent's end
};

std::optional<Element> read_element(const Reader& file, std::uint64_t at) {
    unsigned char bytes[16];
    const auto avail =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof bytes, file.size() - std::min(at, file.size())));
    if (avail < 2 || !file.read(at, bytes, avail)) return std::nullopt;
    auto width = [](unsigned char first) -> std::size_t {
        for (std::size_t w = 1; w <= 8; ++w)
            if (first & (0x80 >> (w - 1))) return w;
        return 0;
    };
    const std::size_t id_width = width(bytes[0]);
    if (id_width == 0 || id_width > 4 || id_width >= avail) return std::nullopt;
    Element element;
    for (std::size_t i = 0; i < id_width; ++i) element.id = (element.id << 8) | bytes[i];
    const std::size_t size_width = width(bytes[id_width]);
    if (size_width == 0 || id_width + size_width > avail) return std::nullopt;
    std::uint64_t size = bytes[id_width] & (0xFF >> size_width);
    bool all_ones = size == (0xFFu >> size_width);
    for (std::size_t i = 1; i < size_width; ++i) {
        size = (size << 8) | bytes[id_width + i];
        all_ones = all_ones && bytes[id_width + i] == 0xFF;
    }
    element.body = at + id_width + size_width;
    if (!all_ones) element.size = size;
    return element;
}

constexpr std::uint64_t kSegment = 0x18538067, kCluster = 0x1F43B675;

Wholeness matroska_wholeness(const Reader& file) {
    auto header = read_element(file, 0);
    if (!header || !header->size) return Wholeness::Whole;
    auto segment = read_element(file, header->body + *header->size);
    if (!segment) return Wholeness::Incomplete;
    if (segment->id != kSegment) return Wholeness::Whole;
    if (segment->size && segment->body + *segment->size > file.size()) return Wholeness::Incomplete;
    const std::uint64_t end = segment->size ? segment->body + *segment->size : file.size();
    // The segment's children in turn; a cluster (or any child) whose size runs past the file is a
    // part still missing. A child of unknown size is followed into: its own children say more.
    for (std::uint64_t at = segment->body; at < end;) {
        auto element = read_element(file, at);
        if (!element) return Wholeness::Incomplete;
        if (!element->size) {
            if (element->id != kCluster) return Wholeness::Whole;
            at = element->body;
            continue;
        }
        if (element->body + *element->size > file.size()) return Wholeness::Incomplete;
        at = element->body + *element->size;
    }
    return Wholeness::Whole;
}

}  // namespace

Wholeness media_wholeness(const std::string& path) {
    Reader file(path);
    if (!file.open()) return Wholeness::Unreadable;
    unsigned char head[12] = {};
    if (!file.read(0, head, std::min<std::uint64_t>(sizeof head, file.size()))) return Wholeness::Unreadable;
    const std::uint64_t size = file.size();
    if (size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return jpeg_wholeness(file);
    if (size >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return png_wholeness(file);
    if (size >= 8 && (std::memcmp(head + 4, "ftyp", 4) == 0 || std::memcmp(head + 4, "moov", 4) == 0 ||
                      std::memcmp(head + 4, "mdat", 4) == 0 || std::memcmp(head + 4, "wide", 4) == 0))
        return mp4_wholeness(file);
    if (size >= 4 && std::memcmp(head, "\x1a\x45\xdf\xa3", 4) == 0) return matroska_wholeness(file);
    return Wholeness::Whole;
}

}  // namespace mirrowdale::services
