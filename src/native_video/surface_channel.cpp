/*
 * Turns raw socket packets into typed messages and sends frame releases the other way. Receiving
 * runs in a fixed order: one recvmsg, ownership of the descriptors, the truncation and count
 * checks, then the JSON parse, which picks a record reader by the message's tag. A surface's
 * values are not compared with its descriptors here; validate_surface_descriptor does that. The
 * functions share no state and use the socket without closing it.
 */
#include "native_video/surface_channel.hpp"
#include "util/try.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace mirrowdale::native_video {

// The last line relies on FrameRelease being the one alternative left; std::get would throw for a
// new message type until it gets its own branch.
std::uint64_t message_generation(const SurfaceChannelMessage& message) {
    if (const auto* c = std::get_if<SurfaceCreated>(&message)) return c->descriptor.generation;
    if (const auto* f = std::get_if<FrameReady>(&message)) return f->frame.generation;
    return std::get<FrameRelease>(message).release.generation;
}

std::expected<SurfaceChannelMessage, std::string> parse_surface_message(std::string_view payload) {
    TRY(parsed, parse_json_value(payload));
    const JValue& root = parsed;
    if (!root.is_object()) return std::unexpected(invalid_type(root, "internally tagged enum SurfaceChannelMessage"));
    const JValue* tag = nullptr;
    // The whole member list is scanned, so the tag may stand anywhere and a second one is an
    // error, not an override.
    for (const auto& [key, value] : root.members) {
        if (key != "type") continue;
        if (tag != nullptr) return std::unexpected(std::string("duplicate field `type`"));
        tag = &value;
    }
    if (tag == nullptr) return std::unexpected(std::string("missing field `type`"));
    if (tag->kind != JValue::Kind::String) return std::unexpected(invalid_type(*tag, "variant identifier"));
    static const std::vector<std::string_view> tags = {"surface_created", "frame_ready", "frame_release"};
    // Runs parallel to tags and to the switch below: frame_ready is index 1, so its body is the
    // member frame, read by case 1. A new message must extend all three in step.
    static const std::vector<std::string_view> fields = {"descriptor", "frame", "release"};
    std::size_t which = tags.size();
    for (std::size_t i = 0; i < tags.size(); ++i)
        if (tags[i] == tag->text) which = i;
    if (which == tags.size())
        return std::unexpected(fmt::format("unknown variant `{}`, expected {}", tag->text, one_of(tags)));
    const JValue* body = nullptr;
    for (const auto& [key, value] : root.members) {
        if (key != fields[which]) continue;
        if (body != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", key));
        body = &value;
    }
    if (body == nullptr) return std::unexpected(fmt::format("missing field `{}`", fields[which]));
    switch (which) {
        case 0: {
            TRY(d, read_surface_descriptor(*body));
            return SurfaceChannelMessage(SurfaceCreated{std::move(d)});
        }
        case 1: {
            TRY(f, read_frame_ready(*body));
            return SurfaceChannelMessage(FrameReady{f});
        }
        default: {
            TRY(r, read_frame_release(*body));
            return SurfaceChannelMessage(FrameRelease{r});
        }
    }
}

std::expected<SurfacePacket, std::string> receive_surface_packet(int socket) {
    std::vector<char> data(kMaxSurfacePacketBytes, 0);
    alignas(cmsghdr) char control[kSurfaceControlBufferBytes] = {};
    iovec iov{data.data(), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        // Close-on-exec is set as the descriptors arrive, so a process started by another thread
        // cannot inherit them in between.
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("surface channel closed"));

    // Descriptors are wrapped before the packet is checked, so each error return below closes
    // them.
    std::vector<UniqueFd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_len < sizeof(cmsghdr)) break;
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // CMSG_LEN(0) is the header's share of the length: with a 16-byte header, a cmsg_len of 24
        // gives (24 - 16) / 4 = 2 descriptors.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto* raw = reinterpret_cast<const int*>(CMSG_DATA(c));
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, raw + i, sizeof(int));
            fds.emplace_back(fd);
        }
    }
    if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))
        return std::unexpected(std::string("surface channel packet or descriptors were truncated"));
    // With a 16-byte header the 40-byte control buffer has room for (40 - 16) / 4 = 6 descriptors,
    // so a sixth can arrive without the truncation flag and is caught here.
    if (fds.size() > kMaxSurfaceDescriptors)
        return std::unexpected(std::string("surface channel received too many descriptors"));
    TRY(message, parse_surface_message(std::string_view(data.data(), static_cast<std::size_t>(n))));
    return SurfacePacket{std::move(message), std::move(fds)};
}

std::string frame_release_packet(const SurfaceFrameRelease& release) {
    std::string payload;
    // The longest release, with all three numbers at their maximum digits, takes 125 characters,
    // so the string never reallocates.
    payload.reserve(128);
    payload += "{\"type\":\"frame_release\",\"release\":";
    payload += frame_release_json(release);
    payload += "}";
    return payload;
}

std::expected<void, std::string> send_frame_release(int socket, const SurfaceFrameRelease& release) {
    const std::string payload = frame_release_packet(release);
    if (payload.size() > kMaxSurfacePacketBytes)
        return std::unexpected(std::string("surface message exceeds the bounded payload size"));
    iovec iov{const_cast<char*>(payload.data()), payload.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a closed peer come back as an error text instead of a SIGPIPE, which
        // would end the process by default.
        n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (static_cast<std::size_t>(n) < payload.size())
        return std::unexpected(std::string("surface channel sent a partial packet"));
    return {};
}

}  // namespace mirrowdale::native_video
