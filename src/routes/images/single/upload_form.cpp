/*
 * Locates the parts of a multipart body by byte offset and decodes the small fields along the way.
 * A caller takes the boundary from the content type, opens a BodySource over the spooled file or
 * the in-memory bytes, and hands both to read_upload_form, which walks from one delimiter to the
 * next. The form is examined through BodySource::read, with find_in searching in overlapping
 * windows. Offsets count from the start of the body, so the recorded file part can later be given
 * back to read and copy_to on the same source.
 */
#include "routes/images/single/upload_form.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "routes/images/single/lookup.hpp"
#include "routes/prelude.hpp"
#include "services/media/media_files.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images {

namespace {

// Bounds the memory of one search step, not the distance searched: find_in goes on window by
// window to the end of the body.
constexpr std::size_t kScanChunk = 256 * 1024;
constexpr std::size_t kMaxHeaderBlock = 16 * 1024;
constexpr std::size_t kMaxTextField = 64 * 1024;

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// Folds ASCII letters only, so header matching does not depend on the process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

// Strips spaces and tabs but not CR or LF. The result is a view into the caller's buffer, which
// must outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The parameters of one header value ("form-data; name=\"file\"; filename=\"a.png\"").
struct Disposition {
    std::optional<std::string> name;
    std::optional<std::string> filename;
};

// One parameter value: a quoted string (with backslash escapes) or a token; `rest` moves past it.
std::string parameter_value(std::string_view& rest) {
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        while (!rest.empty() && rest.front() != '"') {
            // An escaped quote is kept as text instead of ending the value: a\"b gives a"b. The
            // size test keeps a lone trailing backslash as itself, so front() is not called on an
            // emptied view.
            if (rest.front() == '\\' && rest.size() > 1) rest.remove_prefix(1);
            value.push_back(rest.front());
            rest.remove_prefix(1);
        }
        if (!rest.empty()) rest.remove_prefix(1);
    } else {
        auto end = rest.find(';');
        value = std::string(trim(rest.substr(0, end)));
        // Stops on the semicolon rather than after it, because both callers look for one to find
        // the next parameter.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    return value;
}

Disposition parse_disposition(std::string_view value) {
    Disposition out;
    auto semi = value.find(';');
    if (semi == std::string_view::npos) return out;
    std::string_view rest = value.substr(semi);
    while (!rest.empty()) {
        // Skips whatever follows a closing quote up to the next semicolon. A semicolon inside
        // quotes never reaches this test, since parameter_value has consumed it:
        // filename="a;b.png" stays one parameter.
        if (rest.front() != ';') {
            rest.remove_prefix(1);
            continue;
        }
        rest.remove_prefix(1);
        rest = trim(rest);
        auto eq = rest.find('=');
        if (eq == std::string_view::npos) break;
        std::string key(trim(rest.substr(0, eq)));
        for (auto& c : key) c = lower(c);
        rest.remove_prefix(eq + 1);
        rest = trim(rest);
        auto v = parameter_value(rest);
        if (key == "name") out.name = std::move(v);
        if (key == "filename") out.filename = std::move(v);
    }
    return out;
}

Disposition disposition_of(std::string_view header_block) {
    while (!header_block.empty()) {
        auto end = header_block.find("\r\n");
        auto line = header_block.substr(0, end);
        header_block = end == std::string_view::npos ? std::string_view{} : header_block.substr(end + 2);
        // 20 is the length of "content-disposition:" with its colon. The first such line decides;
        // without one both names stay unset and the part is treated as an unknown field.
        if (iequals_prefix(line, "content-disposition:")) return parse_disposition(line.substr(20));
    }
    return {};
}

// Finds `pattern` at or after `from`, reading the body a chunk at a time.
std::expected<std::optional<std::uint64_t>, std::string> find_in(const BodySource& body, std::string_view pattern,
                                                                 std::uint64_t from) {
    for (std::uint64_t pos = from; pos < body.size(); pos += kScanChunk) {
        // Windows overlap by one byte less than the pattern, so a match across a step is not
        // missed. With a 4-byte pattern a window is 262147 bytes and the step 262144: a match
        // starting at the window's byte 262143 still ends inside it.
        TRY(chunk, body.read(pos, kScanChunk + pattern.size() - 1));
        auto at = chunk.find(pattern);
        if (at != std::string::npos) return std::optional<std::uint64_t>(pos + at);
        // A short window means the body ended within it, so no later start could match.
        if (chunk.size() < kScanChunk + pattern.size() - 1) break;
    }
    return std::optional<std::uint64_t>{};
}

// Picks the message by field name; the name itself is not echoed, and an unknown or missing one
// gets the general multipart wording.
ApiError field_error(std::string_view field, std::string_view reason) {
    if (field == "file") return ApiError::bad_request(fmt::format("Failed to read file: {}", reason));
    if (field == "directory_id") return ApiError::bad_request(fmt::format("Failed to read directory_id: {}", reason));
    if (field == "auto_tag") return ApiError::bad_request(fmt::format("Failed to read auto_tag: {}", reason));
    return ApiError::bad_request(fmt::format("Multipart error: {}", reason));
}

util::ApiResult<std::string> read_text_field(const BodySource& body, std::string_view field, std::uint64_t offset,
                                               std::uint64_t length) {
    // Checked before reading, so an oversized field costs no allocation.
    if (length > kMaxTextField)
        return std::unexpected(field_error(field, fmt::format("field is larger than {} bytes", kMaxTextField)));
    auto in_field = [&](const std::string& reason) { return field_error(field, reason); };
    TRY_WITH(text, body.read(offset, static_cast<std::size_t>(length)), in_field);
    if (!services::is_valid_utf8(text))
        return std::unexpected(field_error(field, "stream did not contain valid UTF-8"));
    return text;
}

}  // namespace

std::expected<BodySource, std::string> BodySource::of(const http::RequestBody& body) {
    BodySource source;
    if (body.spooled) {
        int fd = ::open(body.spooled->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(os_error(errno));
        // Copies of a source share this descriptor, and the last one destroyed closes it.
        // Ownership is taken before fstat, so the failure return below closes it too.
        source.fd_ = std::shared_ptr<int>(new int(fd), [](int* p) {
            ::close(*p);
            delete p;
        });
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
        source.size_ = static_cast<std::uint64_t>(st.st_size);
    } else {
        source.bytes_ = body.bytes;
        source.size_ = body.bytes.size();
    }
    return source;
}

std::expected<std::string, std::string> BodySource::read(std::uint64_t offset, std::size_t length) const {
    // Must come before the clamp: with an offset beyond the end, size_ - offset would wrap to a
    // huge number. With size 1000, offset 990 and length 256, the clamp gives 10.
    if (offset >= size_) return std::string();
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    if (!fd_) return std::string(bytes_.substr(static_cast<std::size_t>(offset), length));
    std::string out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        // pread leaves the file position alone, so copies sharing the descriptor do not disturb
        // one another and reads may come in any order.
        auto n = ::pread(*fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        // The file is now shorter than when it was measured; the resize below drops the unfilled
        // zero bytes.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

std::expected<void, std::string> BodySource::copy_to(int fd, std::uint64_t offset, std::uint64_t length) const {
    constexpr std::size_t kBlock = 1 << 20;
    while (length > 0) {
        TRY(piece, read(offset, static_cast<std::size_t>(std::min<std::uint64_t>(length, kBlock))));
        // The range reaches past the body. Without this stop, length would never shrink and the
        // loop would not end. Bytes already written stay in the target, so the caller has to
        // discard it, as store_upload does.
        if (piece.empty()) return std::unexpected(std::string("unexpected end of the request body"));
        std::size_t written = 0;
        while (written < piece.size()) {
            auto n = ::write(fd, piece.data() + written, piece.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(os_error(errno));
            written += static_cast<std::size_t>(n);
        }
        offset += piece.size();
        length -= piece.size();
    }
    return {};
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    auto semi = content_type.find(';');
    // 19 is the length of "multipart/form-data"; size and prefix together make an exact comparison
    // that ignores case. The key test below does the same with 8 for "boundary".
    if (trim(content_type.substr(0, semi)).size() != 19 || !iequals_prefix(trim(content_type.substr(0, semi)), "multipart/form-data"))
        return std::nullopt;
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view rest = content_type.substr(semi);
    while (!rest.empty()) {
        // Each pass starts on a semicolon, which is dropped here.
        rest.remove_prefix(1);
        rest = trim(rest);
        auto eq = rest.find('=');
        if (eq == std::string_view::npos) break;
        auto key = trim(rest.substr(0, eq));
        rest.remove_prefix(eq + 1);
        rest = trim(rest);
        auto value = parameter_value(rest);
        if (key.size() == 8 && iequals_prefix(key, "boundary")) {
            if (value.empty() || value.size() > 200) return std::nullopt;
            return value;
        }
        auto next = rest.find(';');
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next);
    }
    return std::nullopt;
}

util::ApiResult<UploadForm> read_upload_form(const BodySource& body, std::string_view boundary) {
    auto multipart_error = [](std::string_view reason) {
        return std::unexpected(ApiError::bad_request(fmt::format("Multipart error: {}", reason)));
    };
    const std::string delimiter = fmt::format("--{}", boundary);
    const std::string separator = fmt::format("\r\n{}", delimiter);

    std::uint64_t pos = 0;
    auto head = body.read(0, delimiter.size());
    if (!head) return multipart_error(head.error());
    // A first delimiter at offset 0 has no line break before it, so the separator search would
    // miss it. Otherwise text before the first separator is skipped, and the 2 added to the match
    // steps over its CRLF.
    if (*head != delimiter) {
        auto first = find_in(body, separator, 0);
        if (!first) return multipart_error(first.error());
        if (!*first) return multipart_error("no multipart boundary was found");
        pos = **first + 2;
    }

    UploadForm form;
    while (true) {
        // At the top of the loop pos points at the "--" of a delimiter. For boundary XY at the
        // start of a body, pos moves from 0 to 4; if CRLF follows, line_end is 4 and headers_start
        // is 6.
        pos += delimiter.size();
        auto after = body.read(pos, 2);
        if (!after) return multipart_error(after.error());
        // Two dashes right after the delimiter close the form; anything behind them is ignored.
        if (*after == "--") return form;
        auto line_end = find_in(body, "\r\n", pos);
        if (!line_end) return multipart_error(line_end.error());
        if (!*line_end || **line_end - pos > 64) return multipart_error("malformed boundary line");
        auto padding = body.read(pos, static_cast<std::size_t>(**line_end - pos));
        // Only spaces and tabs may follow the delimiter. This also rejects a longer token with the
        // same beginning: for boundary ab, the line --abc leaves "c".
        if (!padding || !trim(*padding).empty()) return multipart_error("malformed boundary line");
        std::uint64_t headers_start = **line_end + 2;

        std::uint64_t content_start = 0;
        std::string header_block;
        auto blank = body.read(headers_start, 2);
        if (!blank) return multipart_error(blank.error());
        // A part without headers has its blank line right here. Searching for the double line
        // break would pass over it and take content for headers.
        if (*blank == "\r\n") {
            content_start = headers_start + 2;
        } else {
            auto block_end = find_in(body, "\r\n\r\n", headers_start);
            if (!block_end) return multipart_error(block_end.error());
            if (!*block_end || **block_end - headers_start > kMaxHeaderBlock)
                return multipart_error("part headers are missing or too large");
            auto block = body.read(headers_start, static_cast<std::size_t>(**block_end - headers_start));
            if (!block) return multipart_error(block.error());
            header_block = std::move(*block);
            content_start = **block_end + 4;
        }
        auto disposition = disposition_of(header_block);
        std::string field = disposition.name.value_or("");

        auto in_field = [&](const std::string& reason) { return field_error(field, reason); };
        TRY_WITH(content_end, find_in(body, separator, content_start), in_field);
        if (!content_end) return std::unexpected(field_error(field, "the form ends inside a part"));
        // The CRLF before the next delimiter belongs to the separator, not the content, so an
        // empty part has length 0.
        std::uint64_t length = *content_end - content_start;

        if (field == "file") {
            auto name = disposition.filename.value_or("upload");
            form.file = UploadForm::FilePart{std::move(name), content_start, length};
        } else if (field == "directory_id") {
            TRY(text, read_text_field(body, field, content_start, length));
            form.has_directory_field = true;
            form.directory_id = server::parse_signed_decimal(text);
        } else if (field == "auto_tag") {
            TRY(text, read_text_field(body, field, content_start, length));
            form.auto_tag = text == "1" || text == "true";
        }
        // Steps over that CRLF to restore the loop's starting position: content_end 500 gives pos
        // 502. Parts with other names are passed over the same way.
        pos = *content_end + 2;
    }
}

}  // namespace mirrowdale::routes::images
