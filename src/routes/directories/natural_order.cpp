/*
 * Orders names by cutting each into alternating text and number runs, then comparing the two lists
 * pairwise until a pair differs. Lower-casing comes first, so the runs hold folded text. Both keys
 * are rebuilt on every comparison.
 */
#include "routes/directories/natural_order.hpp"

#include <glib.h>

namespace mirrowdale::routes::directories {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Full Unicode lower-casing (special cases such as U+0130 included).  Text that is not valid
// UTF-8 is kept as it is: names come from JSON and are always valid.
std::string lower_case(std::string_view name) {
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return std::string(name);
    gchar* lowered = g_utf8_strdown(name.data(), static_cast<gssize>(name.size()));
    std::string out(lowered);
    g_free(lowered);
    return out;
}

std::uint64_t run_value(std::string_view digits) {
    std::uint64_t value = 0;
    for (char c : digits) {
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently: after
        // 1844674407370955161 a final 5 still fits, a 6 gives 0.
        if (value > (UINT64_MAX - d) / 10) return 0;
        value = value * 10 + d;
    }
    return value;
}

int compare_runs(const NameRun& a, const NameRun& b) {
    // Differing kinds must be settled here, as the `std::get` calls below throw on the wrong
    // alternative.
    if (a.index() != b.index()) return a.index() == 0 ? -1 : 1;  // text before number
    if (auto* x = std::get_if<std::uint64_t>(&a)) {
        auto y = std::get<std::uint64_t>(b);
        return *x < y ? -1 : (*x > y ? 1 : 0);
    }
    int c = std::get<std::string>(a).compare(std::get<std::string>(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::vector<NameRun> natural_sort_key(std::string_view name) {
    std::string lowered = lower_case(name);
    std::string_view text = lowered;
    std::vector<NameRun> key;
    std::size_t i = 0;
    while (i < text.size()) {
        bool digits = is_digit(text[i]);
        std::size_t j = i;
        while (j < text.size() && is_digit(text[j]) == digits) ++j;
        // Never empty, so the loop always advances; "img10" gives "img", then 10. The view points
        // into `lowered`, hence the copy for text.
        auto run = text.substr(i, j - i);
        if (digits) key.emplace_back(run_value(run));
        else key.emplace_back(std::string(run));
        i = j;
    }
    return key;
}

int natural_name_order(std::string_view a, std::string_view b) {
    auto ka = natural_sort_key(a), kb = natural_sort_key(b);
    for (std::size_t i = 0; i < ka.size() && i < kb.size(); ++i) {
        if (int c = compare_runs(ka[i], kb[i])) return c;
    }
    // All shared runs are equal, so the shorter key goes first: "img" before "img2". Different
    // names can still tie, as "A1" and "a01" do.
    if (ka.size() != kb.size()) return ka.size() < kb.size() ? -1 : 1;
    return 0;
}

}  // namespace mirrowdale::routes::directories
