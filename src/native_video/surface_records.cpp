/*
 * Converts the channel's JSON records to structs, checks a surface against its descriptors, and
 * turns an accepted NV12 surface into EGL import attributes. The readers check shape and type
 * only, so a descriptor that was read may still hold impossible sizes or indices.
 * validate_surface_descriptor settles those, and build_dmabuf_egl_attributes runs it first because
 * its own indexing and casts depend on the result. The functions keep no state and neither open
 * nor close a descriptor.
 */
#include "native_video/surface_records.hpp"

#include <cmath>

#include <fmt/format.h>

#include "util/try.hpp"

namespace mirrowdale::native_video {

namespace {

// Stops at the first bad element and returns that element's error, dropping what was read so far.
// An empty array is accepted here; the limits on counts belong to validate_surface_descriptor.
template <class T, class F>
std::expected<std::vector<T>, std::string> read_list(const JValue& v, F read_one) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    for (const auto& item : v.items) {
        TRY(r, read_one(item));
        out.push_back(std::move(r));
    }
    return out;
}

std::expected<SurfacePlane, std::string> read_plane(const JValue& v) {
    TRY(m, RecordMembers::from(v, "struct SurfacePlane", {"stride", "offset"}, 2));
    SurfacePlane p;
    TRY_SET(p.stride, required(m, "stride", read_u32));
    TRY_SET(p.offset, required(m, "offset", read_u32));
    return p;
}

std::expected<DmabufObject, std::string> read_object(const JValue& v) {
    TRY(m, RecordMembers::from(v, "struct DmabufObject", {"size", "modifier"}, 2));
    DmabufObject o;
    TRY_SET(o.size, required(m, "size", read_u64));
    TRY_SET(o.modifier, required(m, "modifier", read_u64));
    return o;
}

// object_index is taken as it comes, since the number of objects is not known at this level;
// validation bounds it before anything indexes with it.
std::expected<DmabufPlane, std::string> read_dmabuf_plane(const JValue& v) {
    TRY(m, RecordMembers::from(v, "struct DmabufPlane", {"object_index", "stride", "offset"}, 3));
    DmabufPlane p;
    TRY_SET(p.object_index, required(m, "object_index", read_u32));
    TRY_SET(p.stride, required(m, "stride", read_u32));
    TRY_SET(p.offset, required(m, "offset", read_u32));
    return p;
}

std::expected<DmabufLayer, std::string> read_layer(const JValue& v) {
    TRY(m, RecordMembers::from(v, "struct DmabufLayer", {"fourcc", "width", "height", "planes"}, 4));
    DmabufLayer l;
    TRY_SET(l.fourcc, required(m, "fourcc", read_u32));
    TRY_SET(l.width, required(m, "width", read_u32));
    TRY_SET(l.height, required(m, "height", read_u32));
    TRY_SET(l.planes,
            required(m, "planes", [](const JValue& x) { return read_list<DmabufPlane>(x, read_dmabuf_plane); }));
    return l;
}

std::expected<DmabufLayout, std::string> read_layout(const JValue& v) {
    TRY(m, RecordMembers::from(v, "struct DmabufLayout", {"objects", "layers"}, 2));
    DmabufLayout l;
    TRY_SET(l.objects, required(m, "objects", [](const JValue& x) { return read_list<DmabufObject>(x, read_object); }));
    TRY_SET(l.layers, required(m, "layers", [](const JValue& x) { return read_list<DmabufLayer>(x, read_layer); }));
    return l;
}

// The returned reader owns the word list, so it may outlive this call. The views inside it must
// point at text that lives as long; the callers pass string literals.
auto word_reader(std::vector<std::string_view> words) {
    return [words = std::move(words)](const JValue& v) { return read_word(v, words); };
}

}  // namespace

std::expected<SurfaceDescriptor, std::string> read_surface_descriptor(const JValue& v) {
    TRY(m, RecordMembers::from(v, "struct SurfaceDescriptor",
                               {"generation", "buffer_id", "width", "height", "sample_aspect_ratio", "rotation_degrees",
                                "fourcc", "modifier", "handle_kind", "reusable_dmabuf", "producer_drm_node",
                                "color_space", "color_range", "chroma_location", "planes", "dmabuf"},
                               15));
    SurfaceDescriptor d;
    TRY_SET(d.generation, required(m, "generation", read_u64));
    TRY_SET(d.buffer_id, required(m, "buffer_id", read_u32));
    TRY_SET(d.width, required(m, "width", read_u32));
    TRY_SET(d.height, required(m, "height", read_u32));
    // An absent ratio means square pixels and an absent rotation means upright, so neither default
    // changes the picture.
    TRY_SET(d.sample_aspect_ratio, defaulted(m, "sample_aspect_ratio", read_f64, 1.0));
    TRY_SET(d.rotation_degrees, defaulted(m, "rotation_degrees", read_i32, std::int32_t{0}));
    TRY_SET(d.fourcc, required(m, "fourcc", read_u32));
    TRY_SET(d.modifier, required(m, "modifier", read_u64));
    std::string kind;
    TRY_SET(kind, required(m, "handle_kind", word_reader({"dma_buf", "shared_memory"})));
    // The reader has already refused any other word, so whatever is not dma_buf here is
    // shared_memory.
    d.handle_kind = kind == "dma_buf" ? SurfaceHandleKind::DmaBuf : SurfaceHandleKind::SharedMemory;
    TRY_SET(d.reusable_dmabuf, defaulted(m, "reusable_dmabuf", read_bool, false));
    TRY_SET(d.producer_drm_node, optional(m, "producer_drm_node", read_string));
    // Absence has to stay distinct from bt601: the EGL builder picks a colour space by picture
    // size only when none was named.
    TRY_SET(d.color_space, optional(m, "color_space", word_reader({"bt601", "bt709", "bt2020"})));
    TRY_SET(d.color_range, optional(m, "color_range", word_reader({"narrow", "full"})));
    TRY_SET(d.chroma_location, optional(m, "chroma_location", word_reader({"left", "center", "top_left", "top"})));
    TRY_SET(d.planes, required(m, "planes", [](const JValue& x) { return read_list<SurfacePlane>(x, read_plane); }));
    TRY_SET(d.dmabuf, optional(m, "dmabuf", read_layout));
    return d;
}

std::expected<SurfaceFrameReady, std::string> read_frame_ready(const JValue& v) {
    TRY(m, RecordMembers::from(v, "struct SurfaceFrameReady",
                               {"generation", "buffer_id", "sequence", "pts_seconds", "has_native_fence"}, 5));
    SurfaceFrameReady f;
    TRY_SET(f.generation, required(m, "generation", read_u64));
    TRY_SET(f.buffer_id, required(m, "buffer_id", read_u32));
    TRY_SET(f.sequence, required(m, "sequence", read_u64));
    TRY_SET(f.pts_seconds, required(m, "pts_seconds", read_f64));
    TRY_SET(f.has_native_fence, required(m, "has_native_fence", read_bool));
    return f;
}

std::expected<SurfaceFrameRelease, std::string> read_frame_release(const JValue& v) {
    TRY(m, RecordMembers::from(v, "struct SurfaceFrameRelease", {"generation", "buffer_id", "sequence"}, 3));
    SurfaceFrameRelease r;
    TRY_SET(r.generation, required(m, "generation", read_u64));
    TRY_SET(r.buffer_id, required(m, "buffer_id", read_u32));
    TRY_SET(r.sequence, required(m, "sequence", read_u64));
    return r;
}

std::string frame_release_json(const SurfaceFrameRelease& r) {
    return fmt::format("{{\"generation\":{},\"buffer_id\":{},\"sequence\":{}}}", r.generation, r.buffer_id, r.sequence);
}

// The common checks on size, geometry and planes come first, then one of three branches by memory
// kind: shared memory, dma-buf without a layout, or dma-buf with one. The branches differ in how
// many descriptors they expect: one, one per plane, or one per object.
std::expected<void, std::string> validate_surface_descriptor(const SurfaceDescriptor& d, std::size_t received) {
    auto fail = [](std::string text) -> std::expected<void, std::string> { return std::unexpected(std::move(text)); };
    if (d.width < 1 || d.width > 16384 || d.height < 1 || d.height > 16384)
        return fail("surface dimensions are outside the supported range");
    // The remainder keeps the sign in C++, so negative angles are shifted up: -90 becomes 270 and
    // passes, 450 becomes 90 and passes, 45 is refused.
    int rotation = d.rotation_degrees % 360;
    if (rotation < 0) rotation += 360;
    // The finite test is needed beside the comparison, because NaN <= 0 is false and would get
    // through.
    if (!std::isfinite(d.sample_aspect_ratio) || d.sample_aspect_ratio <= 0 || rotation % 90 != 0)
        return fail("surface display geometry metadata is invalid");
    // This applies to layout surfaces too, so a dma-buf with a full layout still has to list its
    // top-level planes.
    if (d.planes.empty() || d.planes.size() > 4) return fail("surface plane count is outside the supported range");
    for (const auto& p : d.planes)
        if (p.stride == 0) return fail("surface plane stride must be non-zero");
    if (d.handle_kind == SurfaceHandleKind::SharedMemory) {
        // Three planes for YU12 or one for AB24, all inside a single shared mapping, which is why
        // exactly one descriptor must come with either.
        bool consistent =
            (d.fourcc == kFourccYU12 && d.planes.size() == 3) || (d.fourcc == kFourccAB24 && d.planes.size() == 1);
        if (!consistent) return fail("shared-memory surface format and planes are inconsistent");
        if (received != 1)
            return fail(fmt::format("shared-memory descriptor expected one backing descriptor, received {}", received));
        return {};
    }
    if (!d.dmabuf) {
        if (received != d.planes.size())
            return fail(
                fmt::format("surface descriptor expected {} file descriptors, received {}", d.planes.size(), received));
        return {};
    }
    const auto& layout = *d.dmabuf;
    if (layout.objects.empty() || layout.objects.size() > 5)
        return fail("DMA-BUF object count is outside the supported range");
    // Once this holds, received equals the object count, so the object_index test below bounds
    // both the descriptor list and the objects.
    if (received != layout.objects.size())
        return fail(fmt::format("DMA-BUF descriptor expected {} object descriptors, received {}", layout.objects.size(),
                                received));
    bool layers_ok = !layout.layers.empty();
    for (const auto& layer : layout.layers) {
        // A failed layer ends the search, and an empty layer list never enters the loop; both end
        // in the same error.
        if (!layers_ok) break;
        layers_ok = layer.width != 0 && layer.height != 0 && layer.width <= d.width && layer.height <= d.height &&
                    !layer.planes.empty() && layer.planes.size() <= 4;
        // Plane indices must stay below received because the EGL builder uses them unchecked: with
        // two objects, 0 and 1 pass and 2 is refused.
        for (const auto& p : layer.planes)
            if (p.stride == 0 || p.object_index >= received) layers_ok = false;
    }
    if (!layers_ok) return fail("DMA-BUF layer metadata is invalid");
    return {};
}

namespace {

// These are typed constants instead of an EGL include, so the list can be built without EGL. The
// EGL headers define the same names as macros, so including them above these lines would break the
// declarations.
constexpr std::int32_t EGL_NONE = 0x3038;
constexpr std::int32_t EGL_WIDTH = 0x3057;
constexpr std::int32_t EGL_HEIGHT = 0x3056;
constexpr std::int32_t EGL_LINUX_DRM_FOURCC_EXT = 0x3271;
// One row per plane, with the columns in the order the builder uses them: descriptor, offset,
// pitch, low half of the modifier, high half.
constexpr std::int32_t kPlaneKeys[2][5] = {{0x3272, 0x3273, 0x3274, 0x3443, 0x3444},
                                           {0x3275, 0x3276, 0x3277, 0x3445, 0x3446}};
constexpr std::int32_t EGL_YUV_COLOR_SPACE_HINT_EXT = 0x327B;
constexpr std::int32_t EGL_SAMPLE_RANGE_HINT_EXT = 0x327C;
constexpr std::int32_t EGL_YUV_CHROMA_HORIZONTAL_SITING_HINT_EXT = 0x327D;
constexpr std::int32_t EGL_YUV_CHROMA_VERTICAL_SITING_HINT_EXT = 0x327E;
constexpr std::int32_t EGL_ITU_REC601_EXT = 0x327F;
constexpr std::int32_t EGL_ITU_REC709_EXT = 0x3280;
constexpr std::int32_t EGL_ITU_REC2020_EXT = 0x3281;
constexpr std::int32_t EGL_YUV_FULL_RANGE_EXT = 0x3282;
constexpr std::int32_t EGL_YUV_NARROW_RANGE_EXT = 0x3283;
constexpr std::int32_t kSiting0 = 0x3284;
constexpr std::int32_t kSiting05 = 0x3285;

}  // namespace

// The list grows in three steps: 6 entries for size and format, 6 for each of the two planes plus
// 4 if its object has a modifier, and 9 for the colour hints and terminator. Without modifiers
// that is 6 + 12 + 9 = 27.
std::expected<DmabufEglAttributes, std::string> build_dmabuf_egl_attributes(const SurfaceDescriptor& d,
                                                                            const std::vector<int>& fds) {
    TRY_OK(validate_surface_descriptor(d, fds.size()));
    if (!d.dmabuf) return std::unexpected(std::string("DMA-BUF layout is missing"));
    const auto& layers = d.dmabuf->layers;
    // Narrower than validation: a surface may be valid and still be refused here, for example one
    // whose single layer holds both planes. The first layer must be R8 and the second GR88, since
    // their positions select the plane keys.
    if (layers.size() != 2 || layers[0].fourcc != kFourccR8 || layers[1].fourcc != kFourccGR88 ||
        layers[0].planes.size() != 1 || layers[1].planes.size() != 1)
        return std::unexpected(std::string("DMA-BUF layout is not the supported two-plane NV12 form"));
    DmabufEglAttributes out;
    // Validation capped both sides at 16384, so the casts to signed cannot overflow.
    out.width = static_cast<std::int32_t>(d.width);
    out.height = static_cast<std::int32_t>(d.height);
    auto& a = out.attributes;
    a = {
        EGL_WIDTH, out.width, EGL_HEIGHT, out.height, EGL_LINUX_DRM_FOURCC_EXT, static_cast<std::int32_t>(kFourccNV12)};
    for (int plane = 0; plane < 2; ++plane) {
        const DmabufPlane& p = layers[plane].planes[0];
        // Both planes may name the same object; its descriptor then appears twice, and the offsets
        // tell the planes apart.
        const int fd = fds[p.object_index];
        // EGLint is a signed 32-bit integer, so an offset or stride above 2147483647 would turn
        // negative in the list.
        if (fd < 0 || p.offset > 2147483647u || p.stride > 2147483647u)
            return std::unexpected(std::string("DMA-BUF plane values do not fit EGLint"));
        const auto* keys = kPlaneKeys[plane];
        a.insert(a.end(), {keys[0], fd, keys[1], static_cast<std::int32_t>(p.offset), keys[2],
                           static_cast<std::int32_t>(p.stride)});
        // The modifier comes from the plane's object, not from the surface's own modifier field.
        // It is split into 32-bit halves whose bits survive the casts: 0x0100000000000002 gives
        // low 0x00000002 and high 0x01000000. Only the all-ones marker omits the pairs; a modifier
        // of 0 is still written.
        const std::uint64_t modifier = d.dmabuf->objects[p.object_index].modifier;
        if (modifier != kNoModifier)
            a.insert(a.end(), {keys[3], static_cast<std::int32_t>(static_cast<std::uint32_t>(modifier & 0xFFFFFFFFu)),
                               keys[4], static_cast<std::int32_t>(static_cast<std::uint32_t>(modifier >> 32))});
    }
    // A named space wins. With none, the size decides: 1280x720 gets BT.709 by its width, while
    // 720x576 stays BT.601 because 576 is below the 577 limit.
    std::int32_t space = EGL_ITU_REC601_EXT;
    if (d.color_space == "bt709")
        space = EGL_ITU_REC709_EXT;
    else if (d.color_space == "bt2020")
        space = EGL_ITU_REC2020_EXT;
    else if (!d.color_space && (d.width >= 1280 || d.height >= 577))
        space = EGL_ITU_REC709_EXT;
    // An empty optional compares unequal to any text, so a missing range is treated as narrow, and
    // a missing chroma location below keeps the centred default.
    const std::int32_t range = d.color_range == "full" ? EGL_YUV_FULL_RANGE_EXT : EGL_YUV_NARROW_RANGE_EXT;
    // Both axes start at the midpoint, which is also the answer for center. left moves only the
    // horizontal axis to 0, top only the vertical, and top_left both.
    std::int32_t horizontal = kSiting05, vertical = kSiting05;
    if (d.chroma_location == "left") horizontal = kSiting0;
    if (d.chroma_location == "top_left") horizontal = kSiting0, vertical = kSiting0;
    if (d.chroma_location == "top") vertical = kSiting0;
    // EGL reads pairs until EGL_NONE, so that key must stay last and any further attribute has to
    // go in before it.
    a.insert(a.end(), {EGL_YUV_COLOR_SPACE_HINT_EXT, space, EGL_SAMPLE_RANGE_HINT_EXT, range,
                       EGL_YUV_CHROMA_HORIZONTAL_SITING_HINT_EXT, horizontal, EGL_YUV_CHROMA_VERTICAL_SITING_HINT_EXT,
                       vertical, EGL_NONE});
    return out;
}

}  // namespace mirrowdale::native_video
