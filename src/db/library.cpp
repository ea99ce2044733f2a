/*
 * Opens a library folder: the root is checked and made canonical, its subfolders are created, the
 * pool is opened and the schema brought up to date, and the uuid is read from or written into
 * settings.json. The first step that fails ends the open with its error text, and folders already
 * created stay. The uuid comes last, so a folder whose database cannot be opened gets none
 * written.
 */
#include "db/library.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "db/library_schema.hpp"
#include "db/settings_store.hpp"
#include "util/json.hpp"
#include "util/try.hpp"
#include "util/uuid.hpp"

namespace mirrowdale::db {

namespace fs = std::filesystem;

namespace {

// An existing folder is no error: create_directories then returns false but leaves ec clear, so
// only ec is tested.
Result<void> create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create {}: {}", folder.string(), ec.message()));
    return {};
}

// Takes the sequence length from the lead byte and folds six bits of each following byte into cp.
// For C3 A9, extra is 1 and cp goes from 3 to (3 << 6) | 0x29 = 0xE9.
bool valid_utf8(std::string_view s) {
    static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t cp = c;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // The last byte needed is at i + extra, so a text that ends inside a sequence is refused
        // before the loop reads past it.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past the Unicode range: C0 80 decodes to
        // 0, below kSmallest[1] = 0x80.
        if (cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// The file's text; an error when it cannot be read as UTF-8 text.
Result<std::string> read_text(const fs::path& file) {
    std::error_code ec;
    // On some platforms an ifstream opens a directory without error, so that is tested first.
    if (fs::is_directory(file, ec)) return std::unexpected(fmt::format("Failed to read {}: Is a directory", file.string()));
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("Failed to read {}: {}", file.string(), std::generic_category().message(errno)));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(fmt::format("Failed to read {}", file.string()));
    if (!valid_utf8(text)) return std::unexpected(fmt::format("Failed to read {}: stream did not contain valid UTF-8", file.string()));
    return text;
}

// The uuid is returned only after the replace has succeeded, so no caller gets an identity that is
// not on disk. load_library_uuid holds the settings lock around this.
Result<std::string> write_new_uuid(const fs::path& root, util::json tree) {
    std::string uuid = generate_library_uuid();
    tree["library_uuid"] = uuid;
    TRY_OK(settings::replace_settings_file(root, tree));
    return uuid;
}

}  // namespace

std::string generate_library_uuid() { return util::new_uuid_v4(); }

Result<std::string> load_library_uuid(const fs::path& root) {
    // Two opens of one folder at once must not give it two identities.
    auto lock = settings::lock_settings_file();
    const fs::path file = root / settings::kSettingsFileName;
    std::error_code ec;
    (void)fs::status(file, ec);
    if (ec || !fs::exists(file)) return write_new_uuid(root, util::json::object());

    TRY(text, read_text(file));
    auto parsed = util::parse_json(text);
    // Not JSON at all: replaced (the writer keeps the old bytes beside it).
    if (!parsed) return write_new_uuid(root, util::json::object());
    if (!parsed->is_object()) return std::unexpected(std::string("settings.json is not a JSON object"));

    auto it = parsed->find("library_uuid");
    // An empty string or a value of another type counts as missing and is replaced below.
    if (it != parsed->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return it->get<std::string>();
    return write_new_uuid(root, std::move(*parsed));
}

Result<Library> open_library(const fs::path& root, std::string name) {
    return open_library(root, std::move(name), PoolOptions::library_db());
}

Result<Library> open_library(const fs::path& root, std::string name, PoolOptions pool_options) {
    std::error_code ec;
    (void)fs::status(root, ec);
    if (ec || !fs::exists(root)) return std::unexpected(fmt::format("Library path does not exist: {}", root.string()));
    // One folder, one root: a relative path or a link to the folder must not become a second
    // library with the same uuid under another name.
    fs::path canonical = fs::canonical(root, ec);
    if (ec) return std::unexpected(fmt::format("Library path does not exist: {}", root.string()));

    TRY_OK(create_folder(canonical / "thumbnails"));
    TRY_OK(create_folder(canonical / "directories"));

    TRY(pool, open_library_pool(canonical, pool_options));
    {
        // The connection ends with this block, before the pool is moved into the Library.
        TRY(connection, pool.get());
        TRY_OK(init_library_schema(connection.get()));
    }
    auto cache = new_directory_db_cache(canonical);
    TRY(uuid, load_library_uuid(canonical));
    return Library{std::move(uuid), std::move(name), std::move(canonical), std::move(cache), std::move(pool)};
}

}  // namespace mirrowdale::db
