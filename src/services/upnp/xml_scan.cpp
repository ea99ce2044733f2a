/*
 * Finds elements by walking from one piece of markup to the next, without building a tree.
 * next_tag yields each piece with its offsets in the whole text, and xml_elements uses those to
 * cut out the content between an opening tag and its matching close. xml_text takes the first such
 * cut, decodes it and trims it. Raw results are views into the caller's text, so that text must
 * outlive them.
 */
#include "services/upnp/xml_scan.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

namespace mirrowdale::services::upnp {
namespace {

struct Tag {
    enum Kind { Open, Close, SelfClosing, Other } kind = Other;
    std::string_view qualified;  // "s:Body"
    std::size_t begin = 0;       // index of '<'
    std::size_t end = 0;         // one past '>'
};

std::string_view local_name(std::string_view qualified) {
    auto colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The next markup at or after `from`; nothing at the end of the text.
std::expected<std::optional<Tag>, std::string> next_tag(std::string_view xml, std::size_t from) {
    auto lt = xml.find('<', from);
    if (lt == std::string_view::npos) return std::nullopt;
    Tag tag;
    tag.begin = lt;
    auto rest = xml.substr(lt);
    // Markup ended this way keeps the kind Other and an empty name, so it matches no element and
    // its insides are not read as tags.
    auto finish = [&](std::string_view terminator) -> std::expected<std::optional<Tag>, std::string> {
        auto stop = xml.find(terminator, lt + 1);
        if (stop == std::string_view::npos) return std::unexpected("Malformed XML: unterminated markup");
        tag.end = stop + terminator.size();
        return tag;
    };
    // The longer prefixes are tested first: "<!" also matches a comment or CDATA section and would
    // end it at its first '>'.
    if (rest.starts_with("<!--")) return finish("-->");
    if (rest.starts_with("<![CDATA[")) return finish("]]>");
    if (rest.starts_with("<?")) return finish("?>");
    if (rest.starts_with("<!")) return finish(">");
    auto gt = xml.find('>', lt + 1);
    if (gt == std::string_view::npos) return std::unexpected("Malformed XML: unterminated tag");
    tag.end = gt + 1;
    std::string_view inside = xml.substr(lt + 1, gt - lt - 1);
    if (inside.starts_with('/')) {
        tag.kind = Tag::Close;
        inside.remove_prefix(1);
    } else if (inside.ends_with('/')) {
        tag.kind = Tag::SelfClosing;
        inside.remove_suffix(1);
    } else {
        tag.kind = Tag::Open;
    }
    // Attributes are dropped here: `u:service id="1"` leaves "u:service". With no blank or slash,
    // the whole text is the name.
    auto name_end = inside.find_first_of(" \t\r\n/");
    tag.qualified = inside.substr(0, name_end);
    if (tag.qualified.empty()) return std::unexpected("Malformed XML: tag without a name");
    return tag;
}

// Decodes in one pass, so "&amp;lt;" becomes "&lt;" and not "<". What it does not recognise stays
// as written.
std::string decode_entities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        auto semi = text.find(';', i);
        // A semicolon more than ten characters away is not taken as the end of this entity, so a
        // bare '&' in running text stays as it is.
        if (semi == std::string_view::npos || semi - i > 10) {
            out += text[i];
            continue;
        }
        auto entity = text.substr(i + 1, semi - i - 1);
        char decoded = 0;
        if (entity == "lt")
            decoded = '<';
        else if (entity == "gt")
            decoded = '>';
        else if (entity == "amp")
            decoded = '&';
        else if (entity == "quot")
            decoded = '"';
        else if (entity == "apos")
            decoded = '\'';
        else if (entity.starts_with('#')) {
            unsigned long code = 0;
            try {
                // "#x41" is read as hexadecimal 41, "#65" as decimal 65; both give 'A'. std::stoul
                // throws when there are no digits or the number is too large, and the code then
                // stays 0.
                code = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X')
                           ? std::stoul(std::string(entity.substr(2)), nullptr, 16)
                           : std::stoul(std::string(entity.substr(1)));
            } catch (...) {
                code = 0;
            }
            // One char holds only ASCII here; a higher code would need several bytes in UTF-8, so
            // "&#233;" is left undecoded.
            if (code > 0 && code < 0x80) decoded = char(code);
        }
        if (decoded == 0) {
            out += text[i];
            continue;
        }
        out += decoded;
        // Jumps to the semicolon, so the decoded character is not scanned again.
        i = semi;
    }
    return out;
}

std::string trim(std::string text) {
    constexpr std::string_view blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::expected<std::vector<std::string_view>, std::string> xml_elements(std::string_view xml, std::string_view name) {
    std::vector<std::string_view> found;
    std::size_t pos = 0;
    while (true) {
        TRY(tag, next_tag(xml, pos));
        if (!tag) return found;
        pos = tag->end;
        if (local_name(tag->qualified) != name) continue;
        if (tag->kind == Tag::SelfClosing) {
            // An empty element still counts as a match and keeps its place in the order.
            found.emplace_back();
            continue;
        }
        if (tag->kind != Tag::Open) continue;
        const auto qualified = tag->qualified;
        const auto content_begin = tag->end;
        // Counts nested elements of the same name: `<d>1<d>2</d>3</d>` goes 1, 2, 1, 0 and yields
        // the single text "1<d>2</d>3".
        int depth = 1;
        while (depth > 0) {
            TRY(inner, next_tag(xml, pos));
            if (!inner) return std::unexpected(fmt::format("Malformed XML: <{}> is not closed", qualified));
            pos = inner->end;
            // The close must carry the same prefix as the opening tag: "</a>" does not end
            // "<s:a>".
            if (inner->qualified != qualified) continue;
            if (inner->kind == Tag::Open) ++depth;
            if (inner->kind == Tag::Close && --depth == 0) {
                found.push_back(xml.substr(content_begin, inner->begin - content_begin));
            }
        }
    }
}

std::expected<std::optional<std::string>, std::string> xml_text(std::string_view xml, std::string_view name) {
    // The whole text is scanned, so malformed markup after the first match still gives an error.
    TRY(found, xml_elements(xml, name));
    if (found.empty()) return std::nullopt;
    // An element that is present but blank gives an empty string, unlike a missing one. Trimming
    // comes after decoding, so blanks written as character references go too.
    return trim(decode_entities(found.front()));
}

// Expects plain text: an entity already in it is escaped again, "&lt;" becoming "&amp;lt;".
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace mirrowdale::services::upnp
