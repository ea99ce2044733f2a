// The strict reader of JSON request bodies, for any value and for a record with fields of every
// kind. What it accepts is a value that writes and reads back as itself.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json_body.hpp"

using namespace mirrowdale;

namespace {

const util::Record kRecord{"Fuzzed",
                           {{"name", util::FieldKind::String},
                            {"count", util::FieldKind::Integer, util::Presence::Optional},
                            {"ratio", util::FieldKind::Number, util::Presence::Defaulted},
                            {"on", util::FieldKind::Boolean, util::Presence::Optional},
                            {"tags", util::FieldKind::Array, util::Presence::Optional, util::FieldKind::String},
                            {"extra", util::FieldKind::Object, util::Presence::Optional},
                            {"any", util::FieldKind::Any, util::Presence::Optional}}};

void check_round_trip(const util::json& value) {
    auto text = value.dump();
    auto back = util::json::parse(text, nullptr, false);
    if (back.is_discarded() || back.dump() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto value = util::read_json_value("application/json", body)) check_round_trip(*value);
    if (auto record = util::read_json_body("application/json; charset=utf-8", body, kRecord)) {
        if (!record->is_object() || !record->contains("name") || !(*record)["name"].is_string()) std::abort();
        check_round_trip(*record);
    }
    return 0;
}
