#pragma once
// HTTP/2 frames written and read by hand, for tests that send what a library client never would
// (or watch each frame of the answer): frames, HPACK literals, the frames of a reply and the
// status an answer's header block carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirrowdale::testing::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kGoaway = 0x7;
inline constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload);

// An HPACK field literal without indexing, its name given by the static table's index (below 15).
std::string literal(std::uint8_t name_index, std::string_view value);
// A literal without indexing with a new name.
std::string literal(std::string_view name, std::string_view value);

// :method (GET or POST), :scheme http, :path and :authority localhost.
std::string request_block(std::string_view method, std::string_view path);

struct Frame {
    std::uint8_t type = 0, flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

std::vector<Frame> frames_of(const std::string& bytes);

// The error code of the first GOAWAY among the frames, or -1 when none came.
long goaway_code(const std::vector<Frame>& frames);

// The :status of the first answer on `stream`, decoded with a fresh HPACK table (the answer's
// header block must be the first the server sent).
std::optional<unsigned> answer_status(const std::vector<Frame>& frames, std::uint32_t stream);

}  // namespace mirrowdale::testing::h2
