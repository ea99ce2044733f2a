/*
 * Builds raw HTTP/2 frames and header blocks byte by byte, and takes received bytes apart again.
 * Request blocks are put together from literal fields and go into a frame as its payload; in the
 * other direction, frames_of splits the bytes and the two readers search its list.
 */
#include "support/h2_frames.hpp"

#include <nghttp2/nghttp2.h>

namespace mirrowdale::testing::h2 {

// The length is written in three bytes, high byte first: a payload of 300 gives 00 01 2c. Flags
// and stream are not checked, so a test can build frames that break the protocol.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string out;
    const auto n = payload.size();
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xff);
    return out + payload;
}

// The field stays out of the peer's dynamic table. Index and length each take a single byte, so
// the index must be below 15 and the value shorter than 127 bytes; the clear top bit means no
// Huffman coding.
std::string literal(std::uint8_t name_index, std::string_view value) {
    std::string out(1, static_cast<char>(name_index));
    out += static_cast<char>(value.size());
    return out.append(value);
}

std::string literal(std::string_view name, std::string_view value) {
    std::string out(1, '\0');
    out += static_cast<char>(name.size());
    out.append(name);
    out += static_cast<char>(value.size());
    return out.append(value);
}

std::string request_block(std::string_view method, std::string_view path) {
    // :method GET is index 2 and POST 3; :scheme http is 6; :path and :authority are names 4 and 1.
    std::string block(1, static_cast<char>(method == "POST" ? 0x83 : 0x82));
    block += static_cast<char>(0x86);
    block += literal(4, path);
    block += literal(1, "localhost");
    return block;
}

// The input must start at a frame boundary. An incomplete frame at the end is left out.
std::vector<Frame> frames_of(const std::string& bytes) {
    std::vector<Frame> out;
    std::size_t at = 0;
    while (at + 9 <= bytes.size()) {
        auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
        const std::size_t n = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
        if (at + 9 + n > bytes.size()) break;
        Frame f{byte(3), byte(4),
                ((std::uint32_t{byte(5)} & 0x7f) << 24) | (std::uint32_t{byte(6)} << 16) |
                    (std::uint32_t{byte(7)} << 8) | byte(8),
                bytes.substr(at + 9, n)};
        out.push_back(std::move(f));
        at += 9 + n;
    }
    return out;
}

// The error code follows the four-byte last stream id. Returns -1 without a usable GOAWAY.
long goaway_code(const std::vector<Frame>& frames) {
    for (const auto& f : frames) {
        if (f.type != kGoaway || f.payload.size() < 8) continue;
        long code = 0;
        for (int i = 4; i < 8; ++i) code = (code << 8) | static_cast<std::uint8_t>(f.payload[i]);
        return code;
    }
    return -1;
}

// Decodes the first HEADERS frame of the stream with a fresh inflater, so its block must not refer
// to table entries set by earlier answers. The payload must be the bare block, without padding or
// priority fields.
std::optional<unsigned> answer_status(const std::vector<Frame>& frames, std::uint32_t stream) {
    for (const auto& f : frames) {
        if (f.type != kHeaders || f.stream != stream) continue;
        nghttp2_hd_inflater* inflater = nullptr;
        if (nghttp2_hd_inflate_new(&inflater) != 0) return std::nullopt;
        std::optional<unsigned> status;
        auto* in = reinterpret_cast<const std::uint8_t*>(f.payload.data());
        std::size_t left = f.payload.size();
        while (true) {
            nghttp2_nv nv{};
            int flags = 0;
            auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
            if (used < 0) break;
            in += used;
            left -= static_cast<std::size_t>(used);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
                if (name == ":status")
                    status = static_cast<unsigned>(
                        std::stoul(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen)));
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
            // Without this, used-up input that yields no field would loop for ever.
            if (left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
        }
        nghttp2_hd_inflate_del(inflater);
        return status;
    }
    return std::nullopt;
}

}  // namespace mirrowdale::testing::h2
