#include "services/media/image_decoding.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <vips/vips.h>

#include <fmt/format.h>

#include "services/media/media_files.hpp"
#include "services/media/media_signature.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::services {
namespace {

enum class Format { Png, Jpeg, Webp, Tiff, Gif, Bmp, Exr };

struct FormatByExtension {
    std::string_view extension;
    Format format;
};

constexpr std::array<FormatByExtension, 9> kFormats = {{
    {"png", Format::Png},
    {"jpg", Format::Jpeg},
    {"jpeg", Format::Jpeg},
    {"webp", Format::Webp},
    {"tif", Format::Tiff},
    {"tiff", Format::Tiff},
    {"gif", Format::Gif},
    {"bmp", Format::Bmp},
    {"exr", Format::Exr},
}};

std::optional<Format> format_of(const std::filesystem::path& path) {
    auto ext = lowercase_extension(path);
    if (!ext) return std::nullopt;
    for (const auto& f : kFormats)
        if (f.extension == *ext) return f.format;
    return std::nullopt;
}

VipsAccess access_of(const DecodeOptions& o) {
    return o.sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
}

// JPEG decoders scale by 2, 4 or 8 in the transform itself; take the largest that `shrink` allows.
int jpeg_shrink(double shrink) {
    for (int k : {8, 4, 2})
        if (shrink >= k) return k;
    return 1;
}

// What a format's files must start with, and its name in errors. The decoders are never handed a
// file that is empty or does not start so: some of them abort the whole process on an empty file
// instead of answering an error.
struct Signature {
    Format format;
    std::string_view name;
    MediaSignature start;
};

constexpr std::array<Signature, 7> kSignatures = {{
    {Format::Png, "PNG", MediaSignature::Png},
    {Format::Jpeg, "JPEG", MediaSignature::Jpeg},
    {Format::Webp, "WebP", MediaSignature::Webp},
    {Format::Tiff, "TIFF", MediaSignature::Tiff},
    {Format::Gif, "GIF", MediaSignature::Gif},
    {Format::Bmp, "BMP", MediaSignature::Bmp},
    {Format::Exr, "OpenEXR", MediaSignature::Exr},
}};

const Signature& signature_of(Format format) {
    for (const auto& s : kSignatures)
        if (s.format == format) return s;
    return kSignatures[0];
}

// Reads the first bytes of an open regular file of `size` bytes and checks them against the
// format; the error names what is wrong in words a person can act on.
std::expected<void, std::string> check_signature(const std::string& file, Format format, std::uint64_t size) {
    const auto& signature = signature_of(format);
    if (size == 0) return std::unexpected(fmt::format("the file is empty (0 bytes), not a {} image", signature.name));
    std::array<char, kSignatureBytes> head{};
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return std::unexpected(fmt::format("{}", std::strerror(errno)));
    std::size_t got = std::fread(head.data(), 1, head.size(), f);
    std::fclose(f);
    if (detect_media_signature(std::string_view(head.data(), got)) != signature.start)
        return std::unexpected(fmt::format("the file's content is not a {} image", signature.name));
    return {};
}

// Calls the one decoder that the extension names. BMP goes through the general-purpose decoder,
// pinned to its BMP reader so that no other reader ever sees the file's content.
int run_loader(Format format, const std::string& file, VipsImage** out, const DecodeOptions& o) {
    VipsAccess access = access_of(o);
    // A file cut short fails when its pixels are read, instead of giving a picture with a grey
    // end that would pass for the file's own thumbnail.
    const VipsFailOn fail = VIPS_FAIL_ON_TRUNCATED;
    switch (format) {
        case Format::Png: return vips_pngload(file.c_str(), out, "access", access, "fail_on", fail, nullptr);
        case Format::Jpeg:
            return vips_jpegload(file.c_str(), out, "access", access, "shrink", jpeg_shrink(o.shrink), "fail_on",
                                 fail, nullptr);
        case Format::Webp:
            if (o.shrink > 1.0)
                return vips_webpload(file.c_str(), out, "access", access, "scale", 1.0 / o.shrink, "fail_on", fail,
                                     nullptr);
            return vips_webpload(file.c_str(), out, "access", access, "fail_on", fail, nullptr);
        case Format::Tiff: return vips_tiffload(file.c_str(), out, "access", access, "fail_on", fail, nullptr);
        case Format::Gif: return vips_gifload(file.c_str(), out, "access", access, "fail_on", fail, nullptr);
        case Format::Bmp:
            return vips_magickload(("BMP:" + file).c_str(), out, "access", access, "fail_on", fail, nullptr);
        case Format::Exr: return vips_openexrload(file.c_str(), out, "access", access, "fail_on", fail, nullptr);
    }
    return -1;
}

std::expected<void, std::string> check_size_limit(VipsImage* image) {
    std::uint64_t bytes = static_cast<std::uint64_t>(image->Xsize) * static_cast<std::uint64_t>(image->Ysize) *
                          static_cast<std::uint64_t>(image->Bands) * vips_format_sizeof(image->BandFmt);
    if (bytes > kMaxDecodedBytes)
        return std::unexpected(fmt::format("decoded image of {}x{} would need {} bytes, above the limit of {}",
                                           image->Xsize, image->Ysize, bytes, kMaxDecodedBytes));
    return {};
}

// Opens the file and reads its header; pixels are decoded when first asked for.
std::expected<Picture, std::string> open_header(const std::filesystem::path& path, DecodeOptions options) {
    TRY_OK(ensure_image_library());
    auto format = format_of(path);
    if (!format) return std::unexpected(fmt::format("no image decoder for the extension of {}", path.string()));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("{}", std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Not a regular file"));
    TRY_OK(check_signature(path.string(), *format, static_cast<std::uint64_t>(st.st_size)));
    // Shrinking on load is only asked for where the decoder's own scaling cannot change values the
    // thumbnail depends on: WebP scales alpha in its own way, so pictures with alpha decode whole.
    std::string file = std::filesystem::absolute(path).string();
    VipsImage* raw = nullptr;
    if (run_loader(*format, file, &raw, options) != 0) return std::unexpected(take_image_error());
    Picture picture(raw);
    if (*format == Format::Webp && options.shrink > 1.0 && picture.has_alpha()) {
        options.shrink = 1.0;
        return open_header(path, options);
    }
    return picture;
}

std::expected<Picture, std::string> load(const std::filesystem::path& path, DecodeOptions options) {
    auto picture = open_header(path, options);
    if (!picture) return picture;
    TRY_OK(check_size_limit(picture->get()));
    return picture;
}

}  // namespace

void prepare_image_library_environment(const char* program) { (void)vips_guess_prefix(program, "VIPSHOME"); }

std::expected<void, std::string> ensure_image_library() {
    static std::once_flag once;
    static std::expected<void, std::string> outcome;
    std::call_once(once, [] {
        if (VIPS_INIT("mirrowdale") != 0) {
            outcome = std::unexpected(take_image_error());
            return;
        }
        vips_concurrency_set(kImagePipelineThreads);
        // The decoders' warnings about damaged files would go to standard error; keep them in
        // our log, below the default level, since the failure itself is reported by the caller.
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                              G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                          [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
                              util::log::debug("mirrowdale_lib::services::importer", "[Thumbnail] {}",
                                               message ? message : "");
                          },
                          nullptr);
        // The operation cache would hand back the pixels of a file that changed on disk under the
        // same name, and keep files open; every decode here reads the file afresh.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
    });
    return outcome;
}

namespace detail {
namespace {

// Runs side by side and runs alone: a run alone waits for the others to end and keeps new ones
// waiting until it ends; runs alone come first, so a steady stream of decodes cannot starve one.
struct ImageWorkGate {
    std::mutex mutex;
    std::condition_variable changed;
    int side_by_side = 0;
    int waiting_alone = 0;
    bool alone = false;
};

ImageWorkGate& image_work_gate() {
    static ImageWorkGate gate;
    return gate;
}

thread_local int image_work_depth = 0;

}  // namespace

ImageWork::ImageWork(bool alone) : alone_(alone) {
    auto& gate = image_work_gate();
    std::unique_lock lock(gate.mutex);
    if (alone_) {
        ++gate.waiting_alone;
        gate.changed.wait(lock, [&] { return !gate.alone && gate.side_by_side == 0; });
        --gate.waiting_alone;
        gate.alone = true;
        vips_error_clear();
    } else {
        gate.changed.wait(lock, [&] { return !gate.alone && gate.waiting_alone == 0; });
        ++gate.side_by_side;
    }
    ++image_work_depth;
}

ImageWork::~ImageWork() {
    --image_work_depth;
    auto& gate = image_work_gate();
    std::lock_guard lock(gate.mutex);
    if (alone_)
        gate.alone = false;
    else
        --gate.side_by_side;
    gate.changed.notify_all();
}

bool ImageWork::nested() { return image_work_depth > 0; }

}  // namespace detail

std::string take_image_error() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "the decoder could not read the image";
    return text;
}

Picture::Picture(const Picture& other) : image_(other.image_) {
    if (image_) g_object_ref(image_);
}

Picture& Picture::operator=(const Picture& other) {
    if (this != &other) {
        Picture copy(other);
        std::swap(image_, copy.image_);
    }
    return *this;
}

Picture::Picture(Picture&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}

Picture& Picture::operator=(Picture&& other) noexcept {
    std::swap(image_, other.image_);
    return *this;
}

Picture::~Picture() {
    if (image_) g_object_unref(image_);
}

int Picture::width() const { return image_ ? image_->Xsize : 0; }
int Picture::height() const { return image_ ? image_->Ysize : 0; }
int Picture::bands() const { return image_ ? image_->Bands : 0; }
bool Picture::has_alpha() const { return image_ && vips_image_hasalpha(image_); }

std::expected<Picture, std::string> open_image_file(const std::filesystem::path& path, DecodeOptions options) {
    return with_own_image_errors([&] { return load(path, options); });
}

std::expected<Picture, std::string> decode_image_file(const std::filesystem::path& path) {
    return with_own_image_errors([&]() -> std::expected<Picture, std::string> {
        // Read top to bottom straight into memory: a random-access load would first decode the
        // whole picture into a buffer of its own and then copy it.
        auto lazy = load(path, {.sequential = true});
        if (!lazy) return lazy;
        VipsImage* decoded = vips_image_copy_memory(lazy->get());
        if (decoded == nullptr) return std::unexpected(take_image_error());
        return Picture(decoded);
    });
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> read_image_header(const std::filesystem::path& path) {
    return with_own_image_errors([&]() -> std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> {
        TRY(header, open_header(path, {}));
        return std::pair{static_cast<std::uint32_t>(header.width()), static_cast<std::uint32_t>(header.height())};
    });
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> read_image_dimensions(const std::filesystem::path& path) {
    auto header = read_image_header(path);
    if (!header) return std::nullopt;
    return *header;
}

}  // namespace mirrowdale::services
