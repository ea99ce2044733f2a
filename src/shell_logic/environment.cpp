/*
 * Decides which environment variables start-up writes, and reads the program's own settings out of
 * the same environment. The rules work on the Environment passed in, so they run alike on the
 * process and on a map, and both implementations refuse the same malformed names and values. The
 * two apply functions write variable by variable and return at the first failed write, leaving
 * earlier writes in place. Device checks come in as functions and run only when a rule reaches
 * them. The setting readers change nothing and fall back to a default instead of failing.
 */
#include "shell_logic/environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace mirrowdale::shell_logic {

namespace {

std::string set_error(std::string_view name, std::string_view value, std::string_view why) {
    return fmt::format("failed to set environment variable `{}` to `{}`: {}", name, value, why);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Answers the error text, or nothing when the pair can be stored. Both set methods call it first:
// setenv takes C strings, so an embedded NUL would silently cut the name or value short, and the
// map has to refuse what the process would.
std::optional<std::string> check_assignment(std::string_view name, std::string_view value) {
    if (name.empty() || has_nul(name) || name.find('=') != std::string_view::npos)
        return set_error(name, value, "invalid variable name");
    if (has_nul(value)) return set_error(name, value, "value holds a NUL byte");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
    // The name is copied because a string_view need not end in NUL. getenv answers null only for
    // an unset variable, so an empty value comes back as an empty string.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::expected<void, std::string> ProcessEnvironment::set(std::string_view name, std::string_view value) {
    if (auto bad = check_assignment(name, value)) return std::unexpected(*bad);
    // The last argument 1 makes setenv replace an existing value; with 0 it would keep the old one
    // and still report success.
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0)
        return std::unexpected(set_error(name, value, std::strerror(errno)));
    return {};
}

std::expected<void, std::string> ProcessEnvironment::unset(std::string_view name) {
    if (name.empty() || has_nul(name) || name.find('=') != std::string_view::npos ||
        ::unsetenv(std::string(name).c_str()) != 0)
        return std::unexpected(fmt::format("failed to remove environment variable `{}`: invalid variable name", name));
    return {};
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

std::expected<void, std::string> MapEnvironment::set(std::string_view name, std::string_view value) {
    if (auto bad = check_assignment(name, value)) return std::unexpected(*bad);
    vars_[std::string(name)] = std::string(value);
    return {};
}

std::expected<void, std::string> MapEnvironment::unset(std::string_view name) {
    if (name.empty() || has_nul(name) || name.find('=') != std::string_view::npos)
        return std::unexpected(fmt::format("failed to remove environment variable `{}`: invalid variable name", name));
    // Erasing a name that is not in the map succeeds, just as unsetenv does for an unset variable.
    vars_.erase(std::string(name));
    return {};
}

// The device check is a lambda, so the files are looked up when a rule calls it, while the user id
// is read here. The error_code overloads turn a failed lookup into false instead of an exception.
MachineProbes real_machine_probes() {
    return {[] {
                std::error_code ec;
                return std::filesystem::exists("/dev/nvidiactl", ec) ||
                       std::filesystem::exists("/proc/driver/nvidia/version", ec);
            },
            ::getuid()};
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length; 0 marks a continuation byte or an
        // invalid lead. The bytes C3 A9 give length 2, then 0x03 shifted by six bits plus 0x29,
        // which is 0xE9.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin is indexed by length, and index 0 is never reached. C0 AF decodes to 0x2F, below
        // the 0x80 that two bytes must at least encode, so it is refused.
        if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> join_search_path(const std::vector<std::string>& entries) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].find(':') != std::string::npos) return std::nullopt;
        if (i > 0) out += ':';
        out += entries[i];
    }
    return out;
}

std::vector<std::string> split_search_path(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto colon = text.find(':', start);
        // At the last entry colon is npos; the count is then still past the end and substr clamps
        // it to the rest of the text. "a::b" gives "a", "" and "b".
        out.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) return out;
        start = colon + 1;
    }
}

std::filesystem::path webkit_hook_path(const Environment& env) {
    std::filesystem::path dir;
    // A directory variable that is set but empty still wins over HOME. The result is then the bare
    // file name, a relative path that hook_library_trusted refuses.
    if (auto d = env.get("MIRROWDALE_GSTREAMER_SVP_DIR"))
        dir = *d;
    else if (auto home = env.get("HOME"))
        dir = std::filesystem::path(*home) / ".local/lib/mirrowdale";
    return dir / kWebkitHookLibrary;
}

bool hook_library_trusted(const std::filesystem::path& path, uid_t user_id) {
    if (!path.is_absolute()) return false;
    struct stat st {};
    // stat follows links, so the type and owner tested below are those of the target, not of the
    // link. A missing or unreachable file counts as refused.
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_uid == user_id || st.st_uid == 0);
}

namespace {

constexpr const char* kDecoderRanks =
    "vah264dec:MAX,vah265dec:MAX,vaav1dec:MAX,vavp9dec:MAX,nvh264dec:PRIMARY+1,nvh265dec:PRIMARY+1,"
    "nvav1dec:PRIMARY+1,nvvp9dec:PRIMARY+1,avdec_h264:MARGINAL,avdec_h265:MARGINAL";

// Writes the value when the variable is unset or not valid UTF-8; a valid value, empty included,
// stays.
std::expected<void, std::string> set_unless_valid(Environment& env, std::string_view name, std::string_view value) {
    // Bytes that are not UTF-8 count as no value and are overwritten.
    auto current = env.get(name);
    if (current && is_valid_utf8(*current)) return {};
    return env.set(name, value);
}

std::expected<void, std::string> apply_webkit_hook(Environment& env, const MachineProbes& probes) {
    // The mere presence of the variable switches the hook on, whatever its value. Without it, or
    // when the file is refused, the function succeeds and changes nothing.
    if (!env.get("MIRROWDALE_ENABLE_WEBKIT_GST_HOOK")) return {};
    const auto hook = webkit_hook_path(env);
    if (!hook_library_trusted(hook, probes.user_id)) return {};
    // The hook goes in front and existing preloads keep their order behind it: "a.so:b.so" becomes
    // the hook path, then a.so, then b.so.
    std::vector<std::string> entries{hook.string()};
    if (auto current = env.get("LD_PRELOAD"))
        for (auto& e : split_search_path(*current)) entries.push_back(std::move(e));
    if (auto joined = join_search_path(entries))
        if (auto r = env.set("LD_PRELOAD", *joined); !r) return r;
    return env.set("WEBKIT_GST_VIDEO_FILTER", "identity");
}

}  // namespace

std::expected<void, std::string> apply_media_environment(Environment& env, const MachineProbes& probes) {
    if (auto r = set_unless_valid(env, "GST_PLUGIN_FEATURE_RANK", kDecoderRanks); !r) return r;
    if (auto r = set_unless_valid(env, "GST_VA_ALL_DRIVERS", "1"); !r) return r;
    // Naming the NVIDIA VA driver on a machine without one breaks VA-API decoding for Intel and
    // AMD, so it is only named where the device exists.
    if (probes.nvidia_present && probes.nvidia_present())
        if (auto r = set_unless_valid(env, "LIBVA_DRIVER_NAME", "nvidia"); !r) return r;
    // Unlike its neighbours this write ignores any value already present, and the removal after it
    // does too.
    if (auto r = env.set("__NV_DISABLE_EXPLICIT_SYNC", "1"); !r) return r;
    if (auto r = env.unset("GDK_BACKEND"); !r) return r;
    if (auto r = set_unless_valid(env, "GST_GL_PLATFORM", "egl"); !r) return r;
    return apply_webkit_hook(env, probes);
}

bool gpu_device_present() {
    std::error_code ec;
    // With an error code the iterator does not throw: a missing /dev/dri sets ec, the loop ends at
    // once, and the NVIDIA node decides.
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with("renderD") || name.starts_with("card")) return true;
    }
    return std::filesystem::exists("/dev/nvidiactl", ec);
}

std::expected<void, std::string> apply_webview_paint_environment(Environment& env,
                                                                 const std::function<bool()>& gpu_present) {
    const auto software = env.get("LIBGL_ALWAYS_SOFTWARE");
    // Unset, empty, "0" and "false" do not ask for software GL; any other text does, "False"
    // included, as the comparison is exact.
    const bool software_asked = software && !software->empty() && *software != "0" && *software != "false";
    // Software GL outranks a GPU that is present, and a missing probe function counts as no GPU.
    if (!software_asked && gpu_present && gpu_present()) return {};
    if (!env.get("WEBKIT_SKIA_ENABLE_CPU_RENDERING"))
        if (auto r = env.set("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"); !r) return r;
    if (!env.get("WEBKIT_DISABLE_DMABUF_RENDERER") && !env.get("WEBKIT_FORCE_DMABUF_RENDERER"))
        if (auto r = env.set("WEBKIT_DISABLE_DMABUF_RENDERER", "1"); !r) return r;
    return {};
}

std::uint16_t server_port(const Environment& env) {
    auto text = env.get("MIRROWDALE_PORT");
    if (!text) return 8790;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The emptiness test must come before front(). from_chars stops at the first non-digit, so ptr
    // has to reach the end: "+8080" gives 8080, while "++80", "80 " and "70000" all give 8790.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-' || ec != std::errc() ||
        ptr != digits.data() + digits.size() || value == 0 || value > 65535)
        return 8790;
    return static_cast<std::uint16_t>(value);
}

std::map<std::string, std::uint16_t, std::less<>> addon_ports(const Environment& env) {
    std::map<std::string, std::uint16_t, std::less<>> ports;
    const auto text = env.get("MIRROWDALE_ADDON_PORTS");
    if (!text) return ports;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        // The rest is advanced before the entry is checked, so that continue moves on to the next
        // entry instead of looping on the same one.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const auto equals = entry.find('=');
        if (equals == 0 || equals == std::string_view::npos) continue;
        const std::string_view digits = entry.substr(equals + 1);
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // No sign is accepted here, unlike in server_port.
        if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || value == 0 || value > 65535)
            continue;
        // A repeated id keeps its last valid port: "a=9001,b=x,a=9002" gives only a with 9002.
        ports[std::string(entry.substr(0, equals))] = static_cast<std::uint16_t>(value);
    }
    return ports;
}

bool single_instance_enabled(const Environment& env) {
    auto v = env.get("MIRROWDALE_DISABLE_SINGLE_INSTANCE");
    // Other values, such as "true" or an empty one, leave single instance on.
    return !(v && *v == "1");
}

}  // namespace mirrowdale::shell_logic
