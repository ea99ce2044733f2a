// Surface records, their validation, the dma-buf EGL attribute list and the surface channel
// with real descriptors passed over a sequenced-packet pair.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "native_video/surface_channel.hpp"

namespace mirrowdale::native_video {
namespace {

using nlohmann::json;

// Checks surface records on their way from JSON text to EGL attributes, and the packets that carry
// them. JSON fixtures pass through the parser and the descriptor reader; the records are then
// changed one rule at a time before validation or attribute building. The channel tests send real
// descriptors over a socket pair and compare the number of open descriptors before and after, so a
// refused packet that kept one would show. This fixture is a gapless 64 x 48 YU12 image: luma
// takes 64 * 48 = 3072 bytes, U 32 * 24 = 768, which puts V at 3840.
json shm_yu12() {
    return {{"generation", 1},
            {"buffer_id", 2},
            {"width", 64},
            {"height", 48},
            {"fourcc", kFourccYU12},
            {"modifier", 0},
            {"handle_kind", "shared_memory"},
            {"planes", json::array({{{"stride", 64}, {"offset", 0}},
                                    {{"stride", 32}, {"offset", 3072}},
                                    {{"stride", 32}, {"offset", 3840}}})}};
}

// An NV12 image of 1280 x 720 with each plane in an object of its own: 1280 * 720 = 921600 bytes
// of luma and 1280 * 360 = 460800 of chroma. The layer offsets are therefore both 0, although the
// outer plane list puts chroma at 921600. The chroma layer is 640 wide with 2 bytes a pixel, hence
// the same stride. Each argument is the modifier of one object.
json nv12_dmabuf(std::uint64_t modifier0, std::uint64_t modifier1) {
    return {{"generation", 5},
            {"buffer_id", 3},
            {"width", 1280},
            {"height", 720},
            {"fourcc", kFourccNV12},
            {"modifier", 0},
            {"handle_kind", "dma_buf"},
            {"producer_drm_node", "/dev/dri/renderD128"},
            {"planes", json::array({{{"stride", 1280}, {"offset", 0}}, {{"stride", 1280}, {"offset", 921600}}})},
            {"dmabuf",
             {{"objects",
               json::array({{{"size", 921600}, {"modifier", modifier0}}, {{"size", 460800}, {"modifier", modifier1}}})},
              {"layers",
               json::array({{{"fourcc", kFourccR8},
                             {"width", 1280},
                             {"height", 720},
                             {"planes", json::array({{{"object_index", 0}, {"stride", 1280}, {"offset", 0}}})}},
                            {{"fourcc", kFourccGR88},
                             {"width", 640},
                             {"height", 360},
                             {"planes", json::array({{{"object_index", 1}, {"stride", 1280}, {"offset", 0}}})}}})}}}};
}

// Goes through text on purpose, so the parser under test sees numbers as written: 64.0 arrives as
// a floating point number and not as 64. Parse errors and reading errors come back the same way.
std::expected<SurfaceDescriptor, std::string> read(const json& j) {
    auto v = parse_json_value(j.dump());
    if (!v) return std::unexpected(v.error());
    return read_surface_descriptor(*v);
}

TEST(SurfaceDescriptorReading, DefaultsNullsAndWords) {
    auto d = read(shm_yu12());
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->sample_aspect_ratio, 1.0);
    EXPECT_EQ(d->rotation_degrees, 0);
    EXPECT_FALSE(d->reusable_dmabuf);
    // Optional fields that are absent stay empty; they are not filled with a default value.
    EXPECT_FALSE(d->producer_drm_node || d->color_space || d->dmabuf);

    struct Case {
        const char* key;
        json value;
        std::string error;  // empty: accepted
    };
    // Null is accepted where the record has an optional field, but not where an absent field would
    // get a default, such as the aspect ratio. A colour space may be a word or a map with that one
    // word as key and null or an empty object as value; two keys are refused. Words are
    // case-sensitive, and 4294967296 is the first integer beyond u32.
    const std::vector<Case> cases = {
        {"sample_aspect_ratio", nullptr, "invalid type: null, expected f64"},
        {"reusable_dmabuf", nullptr, "invalid type: null, expected a boolean"},
        {"producer_drm_node", nullptr, ""},
        {"color_space", "bt709", ""},
        {"color_space", {{"bt709", nullptr}}, ""},
        {"color_space", {{"bt709", json::object()}}, ""},
        {"color_space", "BT709", "unknown variant `BT709`, expected one of `bt601`, `bt709`, `bt2020`"},
        {"color_space", {{"bt709", nullptr}, {"bt601", nullptr}}, "invalid type: map, expected string or map"},
        {"planes", nullptr, "invalid type: null, expected a sequence"},
        {"width", 64.0, "invalid type: floating point `64.0`, expected u32"},
        {"buffer_id", 4294967296ull, "invalid value: integer `4294967296`, expected u32"},
        {"rotation_degrees", -90, ""},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh valid record. The assignment replaces a key that exists
        // and adds one that does not.
        json j = shm_yu12();
        j[c.key] = c.value;
        auto r = read(j);
        if (c.error.empty())
            EXPECT_TRUE(r) << c.key << ": " << r.error();
        else
            EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.key;
    }
    // Written as raw text because a json object cannot hold the same key twice. The duplicate is
    // reported even though the other required fields are absent as well.
    auto twice = parse_json_value(R"({"buffer_id":1,"buffer_id":2})");
    EXPECT_EQ(read_surface_descriptor(*twice).error(), "duplicate field `buffer_id`");
}

// One case: the change applied to a valid record, the number of descriptors said to come with it,
// and the expected text.
struct Validation {
    std::string name;
    std::function<void(SurfaceDescriptor&)> change;
    std::size_t fds;
    std::string error;  // empty: valid
};

TEST(SurfaceValidation, FirstBrokenRuleDecides) {
    // Both bases are valid as they stand, which the cases with an empty change confirm, so an
    // error in another case comes from its change or its descriptor count.
    const auto shm = *read(shm_yu12());
    const auto dma = *read(nv12_dmabuf(kNoModifier, kNoModifier));
    // Where a case breaks two rules, the text shows which is checked first: YU12 with two planes
    // and two descriptors is refused for its planes, not for the count. Limits are tried from both
    // sides, 16384 against 16385. Rotation may be any multiple of 90, so -450 passes and 45 does
    // not. Six objects come with six descriptors, so that the object limit is what refuses them
    // and not a mismatch.
    const std::vector<std::pair<SurfaceDescriptor, Validation>> cases = {
        {shm, {"shm yu12", [](auto&) {}, 1, ""}},
        {shm, {"16384 x 1", [](auto& d) { d.width = 16384, d.height = 1; }, 1, ""}},
        {shm,
         {"16385 wide", [](auto& d) { d.width = 16385; }, 1, "surface dimensions are outside the supported range"}},
        {shm, {"zero high", [](auto& d) { d.height = 0; }, 1, "surface dimensions are outside the supported range"}},
        {shm,
         {"aspect 0", [](auto& d) { d.sample_aspect_ratio = 0; }, 1, "surface display geometry metadata is invalid"}},
        {shm,
         {"aspect nan", [](auto& d) { d.sample_aspect_ratio = NAN; }, 1,
          "surface display geometry metadata is invalid"}},
        {shm, {"rotation -450", [](auto& d) { d.rotation_degrees = -450; }, 1, ""}},
        {shm,
         {"rotation 45", [](auto& d) { d.rotation_degrees = 45; }, 1, "surface display geometry metadata is invalid"}},
        {shm,
         {"no planes", [](auto& d) { d.planes.clear(); }, 1, "surface plane count is outside the supported range"}},
        {shm, {"stride 0", [](auto& d) { d.planes[1].stride = 0; }, 1, "surface plane stride must be non-zero"}},
        {shm,
         {"yu12 two planes", [](auto& d) { d.planes.pop_back(); }, 2,
          "shared-memory surface format and planes are inconsistent"}},
        {shm,
         {"yu12 two fds", [](auto&) {}, 2, "shared-memory descriptor expected one backing descriptor, received 2"}},
        {shm,
         {"ab24 one plane two fds", [](auto& d) { d.fourcc = kFourccAB24, d.planes.resize(1); }, 2,
          "shared-memory descriptor expected one backing descriptor, received 2"}},
        {dma, {"nv12 two objects", [](auto&) {}, 2, ""}},
        {dma, {"no layout, fds = planes", [](auto& d) { d.dmabuf.reset(); }, 2, ""}},
        {dma,
         {"no layout, one fd", [](auto& d) { d.dmabuf.reset(); }, 1,
          "surface descriptor expected 2 file descriptors, received 1"}},
        {dma,
         {"six objects", [](auto& d) { d.dmabuf->objects.resize(6); }, 6,
          "DMA-BUF object count is outside the supported range"}},
        {dma, {"object fds", [](auto&) {}, 1, "DMA-BUF descriptor expected 2 object descriptors, received 1"}},
        {dma,
         {"index 2 of 2", [](auto& d) { d.dmabuf->layers[1].planes[0].object_index = 2; }, 2,
          "DMA-BUF layer metadata is invalid"}},
        {dma, {"no layers", [](auto& d) { d.dmabuf->layers.clear(); }, 2, "DMA-BUF layer metadata is invalid"}},
        {dma,
         {"layer wider", [](auto& d) { d.dmabuf->layers[0].width = 1281; }, 2, "DMA-BUF layer metadata is invalid"}},
        {dma,
         {"layout but no planes", [](auto& d) { d.planes.clear(); }, 2,
          "surface plane count is outside the supported range"}},
    };
    // The pair is copied out of the constant list, so a change does not reach the shared base or
    // later cases.
    for (auto [d, c] : cases) {
        c.change(d);
        auto r = validate_surface_descriptor(d, c.fds);
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
    }
}

TEST(DmabufEglAttributes, EntriesByModifierAndHints) {
    struct Case {
        std::uint64_t m0, m1;
        std::size_t entries;
    };
    // The list has 3 pairs for the image, 3 for each of the two planes, 4 hint pairs and a closing
    // entry: 6 + 12 + 8 + 1 = 27. A modifier adds two pairs to its plane, so one gives 31 and two
    // give 35. Zero is a real modifier and is written out; only kNoModifier leaves the pairs away.
    for (auto c : {Case{kNoModifier, kNoModifier, 27}, Case{0, kNoModifier, 31}, Case{0x0100000000000002ull, 0, 35}}) {
        auto d = *read(nv12_dmabuf(c.m0, c.m1));
        auto a = build_dmabuf_egl_attributes(d, {10, 11});
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(a->attributes.size(), c.entries);
        EXPECT_EQ(a->attributes.back(), 0x3038);
        // Names and values alternate, so values sit at odd positions. Position 5 closes the three
        // image pairs.
        EXPECT_EQ(a->attributes[5], static_cast<std::int32_t>(kFourccNV12));
        EXPECT_EQ(a->attributes[7], 10);  // plane 0 FD
    }
    auto both = build_dmabuf_egl_attributes(*read(nv12_dmabuf(0x0100000000000002ull, 0)), {10, 11});
    // The 64-bit modifier is split into two 32-bit values, low half first: 0x0100000000000002
    // becomes 2 and 0x01000000. The plane's modifier pairs follow its descriptor, offset and
    // stride directly.
    const std::vector<std::int32_t> expected = {
        0x3057, 1280, 0x3056, 720,        0x3271, 0x3231564E, 0x3272, 10,     0x3273, 0,      0x3274, 1280,
        0x3443, 2,    0x3444, 0x01000000, 0x3275, 11,         0x3276, 0,      0x3277, 1280,   0x3445, 0,
        0x3446, 0,    0x327B, 0x3280,     0x327C, 0x3283,     0x327D, 0x3285, 0x327E, 0x3285, 0x3038};
    EXPECT_EQ(both->attributes, expected);

    // Answers the value of the first hint. Without modifiers the image and plane pairs fill
    // positions 0 to 17, so the hint's name is at 18 and its value at 19.
    auto hint = [](std::uint32_t w, std::uint32_t h) {
        auto d = *read(nv12_dmabuf(kNoModifier, kNoModifier));
        d.width = w, d.height = h;
        // The layers shrink with the surface, because a layer larger than its surface is invalid.
        for (auto& l : d.dmabuf->layers) l.width = std::min(l.width, w), l.height = std::min(l.height, h);
        return build_dmabuf_egl_attributes(d, {1, 2})->attributes[19];
    };
    EXPECT_EQ(hint(1280, 720), 0x3280);
    EXPECT_EQ(hint(1024, 576), 0x327F);
    // One row more than 576 changes the hint, even though this image is narrower than the 1024 x
    // 576 one.
    EXPECT_EQ(hint(720, 577), 0x3280);

    auto d = *read(nv12_dmabuf(kNoModifier, kNoModifier));
    // The order of the layers matters: luma has to come first, so the same two layers swapped are
    // refused.
    std::swap(d.dmabuf->layers[0], d.dmabuf->layers[1]);
    EXPECT_EQ(build_dmabuf_egl_attributes(d, {1, 2}).error(),
              "DMA-BUF layout is not the supported two-plane NV12 form");
    d = *read(nv12_dmabuf(kNoModifier, kNoModifier));
    d.dmabuf->layers[1].fourcc = fourcc('R', 'G', '8', '8');  // the chroma plane is GR88, V in the high byte
    EXPECT_EQ(build_dmabuf_egl_attributes(d, {1, 2}).error(),
              "DMA-BUF layout is not the supported two-plane NV12 form");
    d = *read(nv12_dmabuf(kNoModifier, kNoModifier));
    // 2147483648 is 2^31, one more than an EGLint can hold. The offset fits the record's unsigned
    // field, so the refusal has to come from the conversion. The largest EGLint, tried next, is
    // accepted.
    d.dmabuf->layers[0].planes[0].offset = 2147483648u;
    EXPECT_EQ(build_dmabuf_egl_attributes(d, {1, 2}).error(), "DMA-BUF plane values do not fit EGLint");
    d.dmabuf->layers[0].planes[0].offset = 2147483647u;
    EXPECT_TRUE(build_dmabuf_egl_attributes(d, {1, 2}));
}

// Sends a packet with `count` fresh descriptors; answers their numbers on this side.
std::vector<int> send_with_fds(int sock, const std::string& payload, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // iovec has no const form; sendmsg only reads the payload, so the cast does not lead to a
    // write.
    iovec iov{const_cast<char*>(payload.data()), payload.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for at least one descriptor, so the buffer is never empty even when no control data is
    // sent.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max(count, 1)));
    if (count > 0) {
        msg.msg_control = control.data();
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        // The header length excludes the padding after the last descriptor, while msg_controllen
        // above includes it.
        c->cmsg_level = SOL_SOCKET, c->cmsg_type = SCM_RIGHTS, c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * count);
    }
    EXPECT_EQ(::sendmsg(sock, &msg, 0), static_cast<ssize_t>(payload.size()));
    // The queued packet holds its own references to the open files, so these can be closed before
    // the other side receives. Left open, they would upset the before and after counts.
    for (int fd : fds) ::close(fd);
    return fds;
}

// Asks for the flags of each number below 1024, which fails for one that is not open. The kernel
// hands out the lowest free number, so a leaked descriptor lands in this range in a small process.
int open_descriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) ++n;
    return n;
}

TEST(SurfaceChannel, DescriptorCountsFiveSixSeven) {
    int pair[2];
    // Sequenced packets keep their boundaries, so each receive below answers exactly one send, and
    // a refused packet leaves nothing behind for the next.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const std::string created = json{{"type", "surface_created"}, {"descriptor", shm_yu12()}}.dump();
    // Counted after the pair exists, so its two ends are part of the baseline.
    const int before = open_descriptors();

    send_with_fds(pair[1], created, 5);
    auto five = receive_surface_packet(pair[0]);
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(five->fds.size(), 5u);
    // Close-on-exec belongs to the descriptor number and does not travel with the file. The
    // receiving side has to set it, or the files would leak into programs started later.
    for (const auto& fd : five->fds) EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    // Overwriting the result destroys the packet, which must close the five descriptors it owns.
    five = std::unexpected(std::string("dropped"));
    EXPECT_EQ(open_descriptors(), before);

    // Six descriptors are refused for their number, seven as a truncated packet. In both cases the
    // ones already installed in this process must be closed, which the count after each receive
    // checks.
    send_with_fds(pair[1], created, 6);
    EXPECT_EQ(receive_surface_packet(pair[0]).error(), "surface channel received too many descriptors");
    EXPECT_EQ(open_descriptors(), before);

    send_with_fds(pair[1], created, 7);
    EXPECT_EQ(receive_surface_packet(pair[0]).error(), "surface channel packet or descriptors were truncated");
    EXPECT_EQ(open_descriptors(), before);

    // Blanks without descriptors, so here the size of the payload alone causes the truncation
    // error.
    send_with_fds(pair[1], std::string(70000, ' '), 0);
    EXPECT_EQ(receive_surface_packet(pair[0]).error(), "surface channel packet or descriptors were truncated");

    // This packet and the next arrive whole but fail while their text is read. They bring two and
    // one descriptors, and the single count after both shows that a parse failure closes them too.
    send_with_fds(pair[1], R"({"type":"surface_made","descriptor":{}})", 2);
    EXPECT_EQ(receive_surface_packet(pair[0]).error(),
              "unknown variant `surface_made`, expected one of `surface_created`, `frame_ready`, `frame_release`");
    send_with_fds(pair[1], R"({"type":"frame_release","release":{"generation":1,"buffer_id":2,"sequence":3}}{})", 1);
    EXPECT_NE(receive_surface_packet(pair[0]).error().find("trailing characters"), std::string::npos);
    EXPECT_EQ(open_descriptors(), before);

    // The type comes last and an unknown field stands in between, so the reader must not depend on
    // the order of fields and must pass over names it does not know.
    send_with_fds(pair[1], R"({"release":{"generation":1,"buffer_id":2,"sequence":3},"x":[1],"type":"frame_release"})",
                  0);
    auto tag_last = receive_surface_packet(pair[0]);
    ASSERT_TRUE(tag_last) << tag_last.error();
    EXPECT_EQ(std::get<FrameRelease>(tag_last->message).release, (SurfaceFrameRelease{1, 2, 3}));

    ::close(pair[1]);
    // Once the peer has closed and nothing is queued, the receive reports the closed channel as an
    // error instead of an empty packet.
    EXPECT_EQ(receive_surface_packet(pair[0]).error(), "surface channel closed");
    ::close(pair[0]);
}

// Compares the bytes themselves, so field order and the absence of blanks are fixed along with the
// values.
TEST(SurfaceChannel, ReleasePacketIsExact) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_TRUE(send_frame_release(pair[0], {1, 2, 3}));
    char buf[256];
    // One recv returns the whole packet, as the socket keeps packet boundaries and the text is
    // well below 256 bytes.
    ssize_t n = ::recv(pair[1], buf, sizeof(buf), 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
              R"({"type":"frame_release","release":{"generation":1,"buffer_id":2,"sequence":3}})");
    ::close(pair[1]);
    // With the other end closed nobody can take the packet, and the failure has to come back as a
    // result.
    EXPECT_FALSE(send_frame_release(pair[0], {1, 2, 3}));
    ::close(pair[0]);
}

}  // namespace
}  // namespace mirrowdale::native_video
