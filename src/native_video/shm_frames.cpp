/*
 * Turns what the helper says about a shared-memory surface into something the drawing code can
 * use: the size is worked out from the planes, the descriptor and fd count are checked against it,
 * and the fd is mapped read-only for that many bytes. Each later frame is then held against the
 * generation and buffers already mapped. The remaining functions read GL and EGL strings to choose
 * fences and import paths, and the shader text at the end does cropping, rotation and colour
 * conversion. Failures come back as message strings, and no state is kept between calls.
 */
#include "native_video/shm_frames.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "native_video/display_geometry.hpp"
#include "util/try.hpp"

namespace mirrowdale::native_video {

// Planes may come in any order or overlap, because the largest end wins and the ends are not
// summed. For a 1920x1080 YU12 surface with strides 1920, 960, 960 and offsets 0, 2073600,
// 2592000, the last plane ends at 2592000 + 960 * 540 = 3110400, which is the result. A descriptor
// without planes is an error, not size 0.
std::expected<std::uint64_t, std::string> shm_surface_size(const SurfaceDescriptor& d) {
    if (d.planes.empty()) return std::unexpected(std::string("shared-memory surface size overflow"));
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < d.planes.size(); ++i) {
        const std::uint64_t rows = i > 0 && d.fourcc == kFourccYU12 ? d.height >> 1 : d.height;
        std::uint64_t rows_bytes = 0, end = 0;
        // The product and the sum are both checked in 64 bits: a wrapped value would look small,
        // pass the file size check in map_shm_surface and leave the drawing code reading past the
        // mapping.
        if (__builtin_mul_overflow(std::uint64_t{d.planes[i].stride}, rows, &rows_bytes) ||
            __builtin_add_overflow(std::uint64_t{d.planes[i].offset}, rows_bytes, &end))
            return std::unexpected(std::string("shared-memory surface size overflow"));
        size = std::max(size, end);
    }
    return size;
}

std::expected<void, std::string> check_shm_surface(const SurfaceDescriptor& d, std::size_t fd_count) {
    if (d.handle_kind != SurfaceHandleKind::SharedMemory)
        return std::unexpected(std::string("DMA-BUF descriptors require the GPU importer"));
    if (fd_count != 1) return std::unexpected(std::string("shared-memory surface requires exactly one fd"));
    // The size itself is dropped here; the call is made so that a descriptor whose size overflows
    // is refused before any mapping is tried.
    TRY_OK(shm_surface_size(d));
    return {};
}

// The order of the checks decides which message is reported. A frame that announces a fence and
// brings one fd passes the count check and is then refused for the fence, so a frame that gets
// through has no fence and no fds.
std::expected<void, std::string> check_shm_frame_ready(const SurfaceFrameReady& f, std::size_t fd_count,
                                                       std::optional<std::uint64_t> registry_generation,
                                                       bool buffer_known) {
    const std::size_t expected = f.has_native_fence ? 1 : 0;
    if (fd_count != expected)
        return std::unexpected(
            fmt::format("frame-ready expected {} fence descriptors, received {}", expected, fd_count));
    // The finite test is needed besides the sign test, since NaN < 0 is false and NaN would
    // otherwise pass.
    if (!std::isfinite(f.pts_seconds) || f.pts_seconds < 0)
        return std::unexpected(std::string("frame-ready timestamp must be finite and non-negative"));
    if (f.has_native_fence) return std::unexpected(std::string("native fences require the DMA-BUF importer"));
    // An empty optional differs from every number, so a frame that arrives before the first
    // surface is refused here as stale.
    if (registry_generation != f.generation)
        return std::unexpected(std::string("stale shared-memory frame generation"));
    if (!buffer_known) return std::unexpected(std::string("frame references an unknown shared-memory buffer"));
    return {};
}

// The old view is unmapped before the new one is taken over, and the source's address is cleared
// so that its destructor does not unmap the same range again. Without the self check, a self-move
// would unmap the view it is meant to keep.
ShmMapping& ShmMapping::operator=(ShmMapping&& o) noexcept {
    if (this != &o) {
        if (address_ != nullptr) ::munmap(address_, size_);
        address_ = o.address_, size_ = o.size_;
        o.address_ = nullptr;
    }
    return *this;
}

ShmMapping::~ShmMapping() {
    if (address_ != nullptr) ::munmap(address_, size_);
}

// The fd stays the caller's: it is not closed here, and closing it later does not end the mapping.
std::expected<ShmMapping, std::string> map_shm_surface(int fd, std::uint64_t size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(fmt::format("failed to inspect shared-memory surface: {}", std::strerror(errno)));
    // The sign is tested before the cast, because a negative size would become a huge unsigned
    // one. A file shorter than the descriptor has to be refused, as touching pages beyond its end
    // raises SIGBUS.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < size)
        return std::unexpected(std::string("shared-memory fd is smaller than its descriptor"));
    if (size > std::numeric_limits<std::size_t>::max())
        return std::unexpected(std::string("shared-memory surface size overflow"));
    // MAP_SHARED lets this view follow what is written into the buffer afterwards, so one mapping
    // can serve many frames. A size of 0 makes mmap fail and ends in the error below.
    void* address = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED)
        return std::unexpected(fmt::format("failed to map shared-memory surface: {}", std::strerror(errno)));
    // ShmMapping uses null to mean "nothing mapped", so a mapping at address null would never be
    // released.
    if (address == nullptr) return std::unexpected(std::string("shared-memory mapping returned null"));
    return ShmMapping(address, static_cast<std::size_t>(size));
}

// A colour space not named here keeps matrix 1, and a range other than exactly "full" counts as
// limited.
YuvColour yuv_colour_for(const SurfaceDescriptor& d) {
    YuvColour c;
    if (d.color_space == "bt601")
        c.matrix = 0;
    else if (d.color_space == "bt2020")
        c.matrix = 2;
    c.full_range = d.color_range == "full";
    return c;
}

bool shm_fences_available(std::string_view version, std::string_view gl_ext, std::string_view egl_ext) {
    if (completion_for(version, gl_ext, egl_ext) == Completion::Fence) return true;
    // An ES context has had its answer from completion_for; the number test below is meant for
    // desktop version strings.
    if (version.find("OpenGL ES") != std::string_view::npos) return false;
    int major = 0, minor = 0;
    // The copy supplies the terminating null that sscanf needs and a string_view does not promise.
    // "4.6.0 Core" gives 4 and 6; text without a leading number leaves 0 and 0, so the extension
    // list decides.
    std::sscanf(std::string(version).c_str(), "%d.%d", &major, &minor);
    if (major > 3 || (major == 3 && minor >= 2)) return true;
    for (std::size_t at = gl_ext.find("GL_ARB_sync"); at != std::string_view::npos;
         at = gl_ext.find("GL_ARB_sync", at + 1)) {
        // The name counts when it stands alone between spaces or list ends; as part of a longer
        // extension name it is passed over and the search goes on one character later.
        const std::size_t end = at + std::string_view("GL_ARB_sync").size();
        if ((at == 0 || gl_ext[at - 1] == ' ') && (end == gl_ext.size() || gl_ext[end] == ' ')) return true;
    }
    return false;
}

DmabufImportFlags dmabuf_import_flags(std::string_view list) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    bool import = false, modifiers = false;
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && space(list[i])) ++i;
        std::size_t j = i;
        while (j < list.size() && !space(list[j])) ++j;
        // Whole tokens are compared, because the first name is a prefix of the second and a
        // substring search would find it in a list that holds just the modifiers name. Trailing
        // white space yields an empty token, which matches neither.
        const std::string_view token = list.substr(i, j - i);
        import = import || token == "EGL_EXT_image_dma_buf_import";
        modifiers = modifiers || token == "EGL_EXT_image_dma_buf_import_modifiers";
        i = j;
    }
    return {import, import && modifiers};
}

// The vertical axis is flipped: the top left corner (-1, 1) gets texture coordinate (0, 0), so the
// first row in memory is drawn at the top.
const char* const kShmVertexShader =
    "#ifdef GL_ES\nprecision mediump float;\n#endif\nattribute vec2 position; varying vec2 texture_coordinate; void "
    "main() { gl_Position = vec4(position, 0.0, 1.0); texture_coordinate = vec2((position.x + 1.0) * 0.5, 1.0 - "
    "(position.y + 1.0) * 0.5); }";

// Shared by both fragment shaders. uv_crop holds two opposite corners, and the point is placed
// between them before it is turned; with a full crop and rotation 1, the output's (0, 0) reads the
// texture at (0, 1). Rotation values other than 1 to 3 leave the point unturned.
#define MIRROWDALE_SOURCE_UV                                                                                     \
    "vec2 source_uv(vec2 p) { vec2 q = mix(uv_crop.xy, uv_crop.zw, p); if (uv_rotation == 1) return vec2(q.y, "  \
    "1.0-q.x); if (uv_rotation == 2) return vec2(1.0-q.x, 1.0-q.y); if (uv_rotation == 3) return vec2(1.0-q.y, " \
    "q.x); return q; } "

const char* const kRgbaFragmentShader =
    "#ifdef GL_ES\nprecision mediump float;\n#endif\nuniform sampler2D video_texture; uniform vec4 uv_crop; uniform "
    "int uv_rotation; varying vec2 texture_coordinate; " MIRROWDALE_SOURCE_UV
    "void main() { gl_FragColor = texture2D(video_texture, source_uv(texture_coordinate)); }";

// Full-range coefficients of each matrix; the limited rows scale chroma by 255/224 and luma by
// 255/219 from an offset of 16/255.
const char* const kYuvFragmentShader =
    "#ifdef GL_ES\nprecision mediump float;\n#endif\nuniform sampler2D y_texture; uniform sampler2D u_texture; "
    "uniform sampler2D v_texture; uniform vec4 uv_crop; uniform int uv_rotation; uniform int yuv_matrix; uniform int "
    "yuv_full_range; varying vec2 texture_coordinate; " MIRROWDALE_SOURCE_UV
    "void main() { vec2 uv = source_uv(texture_coordinate); float raw_y = texture2D(y_texture, uv).r; float u = "
    "texture2D(u_texture, uv).r - 0.5; float v = texture2D(v_texture, uv).r - 0.5; bool full = yuv_full_range == 1; "
    "float y = full ? raw_y : 1.16438356 * (raw_y - 0.06274510); float rv; float gu; float gv; float bu; if "
    "(yuv_matrix == 0) { rv = full ? 1.402 : 1.59602715; gu = full ? -0.344136 : -0.39176160; gv = full ? -0.714136 "
    ": -0.81296765; bu = full ? 1.772 : 2.01723214; } else if (yuv_matrix == 2) { rv = full ? 1.474600 : "
    "1.67867411; gu = full ? -0.164553 : -0.18732610; gv = full ? -0.571353 : -0.65042432; bu = full ? 1.881400 : "
    "2.14177232; } else { rv = full ? 1.574800 : 1.79274107; gu = full ? -0.187324 : -0.21324861; gv = full ? "
    "-0.468124 : -0.53290933; bu = full ? 1.855600 : 2.11240179; } gl_FragColor = vec4(y + rv * v, y + gu * u + gv * "
    "v, y + bu * u, 1.0); }";

#undef MIRROWDALE_SOURCE_UV

}  // namespace mirrowdale::native_video
