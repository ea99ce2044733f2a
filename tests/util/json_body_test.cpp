/*
 * Checks how a request body becomes a record: content type, size and syntax are judged first, then
 * the parsed value is fitted to the fields a Record describes. read_json_body goes the whole way,
 * read_json_value stops at the parsed value, and fit_record starts from one. The statuses tell the
 * stages apart: 415 for the type, 413 for the size, 400 for syntax and 422 for a value that does
 * not fit. Many checks compare the full message, so a change of wording fails here.
 */
#include "util/json_body.hpp"

#include <gtest/gtest.h>

namespace mirrowdale::util {
namespace {

constexpr std::string_view kJson = "application/json";
const std::string kShape = "Failed to deserialize the JSON body into the target type: ";

// The field order matters, because the array form of a body fills the fields by position: `ids` is
// the seventh of eight elements. The last value given for `ids` is the kind of its elements.
const Record kUserCreate{"UserCreate",
                         {{"username", FieldKind::String},
                          {"password", FieldKind::String},
                          {"access_level", FieldKind::String, Presence::Optional},
                          {"can_write", FieldKind::Boolean, Presence::Optional},
                          {"limit", FieldKind::Integer, Presence::Optional},
                          {"scale", FieldKind::Number, Presence::Optional},
                          {"ids", FieldKind::Array, Presence::Optional, FieldKind::Integer},
                          {"extra", FieldKind::Any, Presence::Optional}}};

TEST(JsonBody, ContentTypes) {
    // Case, outer spaces and parameters after the semicolon do not count. Besides
    // application/json, a subtype ending in +json passes if something stands before the plus, so
    // application/vnd.api+json is taken and application/+json is not.
    const std::pair<std::string_view, bool> cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {" application/json ;charset=UTF-8", true},
        {"application/vnd.api+json", true},
        {"application/problem+json; q=1", true},
        {"", false},
        {"text/json", false},
        {"application/json5", false},
        {"application/jsonp", false},
        {"application/+json", false},
        {"application", false},
        {"text/plain; application/json", false},
        {"multipart/form-data; boundary=x", false},
    };
    for (const auto& [type, ok] : cases) EXPECT_EQ(is_json_content_type(type), ok) << type;

    // The body is broken as well, so getting 415 rather than 400 shows that the content type is
    // judged before any parsing.
    auto refused = read_json_body("text/plain", "not even json", kUserCreate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 415);
    EXPECT_EQ(refused.error().message, "Expected request with `Content-Type: application/json`");
}

struct BodyCase {
    std::string body;
    int status;           // 0: accepted
    std::string outcome;  // the fitted object as compact JSON, or the refusal's message
};

// In an accepted object, unknown keys are dropped and an optional field that is null is left out,
// just like a missing one. A required field tells the two apart: without `username` the message is
// "missing field", while a null there is an invalid type. A whole number given for a Number field
// becomes a float, so scale 2 comes out as 2.0.
TEST(JsonBody, RecordsAcceptedAndRefused) {
    // Integer fields take the full signed 64-bit range. 9223372036854775807 passes, one more is
    // refused as an invalid value, and 1.0 is refused by its type although it is whole.
    const BodyCase cases[] = {
        {R"({"username":"ann","password":"pw"})", 0, R"({"password":"pw","username":"ann"})"},
        {R"({"username":"ann","password":"pw","unknown":[1],"access_level":"admin","can_write":true,"limit":-9223372036854775808,"scale":2,"ids":[1,2],"extra":{"k":null}})",
         0,
         R"({"access_level":"admin","can_write":true,"extra":{"k":null},"ids":[1,2],"limit":-9223372036854775808,"password":"pw","scale":2.0,"username":"ann"})"},
        {R"({"username":"ann","password":"pw","access_level":null,"extra":null,"limit":9223372036854775807})", 0,
         R"({"limit":9223372036854775807,"password":"pw","username":"ann"})"},
        // The array form holds every field that has no default, those that may be null included.
        {R"(["ann","pw",null,null,null,null,null,null])", 0, R"({"password":"pw","username":"ann"})"},
        {R"(["ann","pw","guest",false,null,null,null,null])", 0,
         R"({"access_level":"guest","can_write":false,"password":"pw","username":"ann"})"},
        {R"(["ann","pw"])", 422, kShape + "invalid length 2, expected struct UserCreate with 8 elements"},
        {R"(["ann","pw","guest",false])", 422, kShape + "invalid length 4, expected struct UserCreate with 8 elements"},
        {R"({"password":"pw"})", 422, kShape + "missing field `username`"},
        {R"({"username":null,"password":"pw"})", 422, kShape + "username: invalid type: null, expected a string"},
        {R"({"username":5,"password":"pw"})", 422, kShape + "username: invalid type: integer `5`, expected a string"},
        {R"({"username":"a","password":"pw","can_write":"yes"})", 422,
         kShape + "can_write: invalid type: string \"yes\", expected a boolean"},
        {R"({"username":"a","password":"pw","limit":1.0})", 422,
         kShape + "limit: invalid type: floating point `1.0`, expected i64"},
        {R"({"username":"a","password":"pw","limit":9223372036854775808})", 422,
         kShape + "limit: invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"username":"a","password":"pw","scale":"1"})", 422,
         kShape + "scale: invalid type: string \"1\", expected f64"},
        {R"({"username":"a","password":"pw","ids":[1,"x"]})", 422,
         kShape + "ids[1]: invalid type: string \"x\", expected i64"},
        {R"({"username":"a","password":"pw","ids":{}})", 422, kShape + "ids: invalid type: map, expected a sequence"},
        {R"({"username":["a"],"password":"pw"})", 422, kShape + "username: invalid type: sequence, expected a string"},
        {R"(["ann"])", 422, kShape + "invalid length 1, expected struct UserCreate with 8 elements"},
        {R"(["a","b","c",true,1,1.5,[],{},"one too many"])", 422,
         kShape + "invalid length 9, expected struct UserCreate with 8 elements"},
        {R"("ann")", 422, kShape + "invalid type: string \"ann\", expected struct UserCreate"},
        {"null", 422, kShape + "invalid type: null, expected struct UserCreate"},
        {R"({"username":"a","username":"b","password":"pw"})", 422, kShape + "duplicate field `username`"},
        {R"({"username":"a","password":"pw","extra":[{"k":1},{"k":1,"j":{"x":1,"x":1}}]})", 422,
         kShape + "duplicate field `x`"},
        {R"({"username":"a","password":"pw","extra":[{"k":1},{"k":1}]})", 0,
         R"({"extra":[{"k":1},{"k":1}],"password":"pw","username":"a"})"},
    };
    // A repeated key is refused at any depth, even inside `extra`, which takes any value. The same
    // key in two sibling objects is no repeat, so the last row passes with `k` in both elements.
    for (const auto& c : cases) {
        auto got = read_json_body(kJson, c.body, kUserCreate);
        if (c.status == 0) {
            // The streamed error is evaluated only when the assertion fails, which is just when
            // got holds an error to read.
            ASSERT_TRUE(got) << c.body << " → " << got.error().message;
            EXPECT_EQ(to_compact(*got), c.outcome) << c.body;
        } else {
            ASSERT_FALSE(got) << c.body;
            EXPECT_EQ(got.error().status, c.status) << c.body;
            EXPECT_EQ(got.error().message, c.outcome) << c.body;
        }
    }
}

TEST(JsonBody, LongStringsAreQuotedBriefly) {
    // The field wants an integer, so each string given below is refused and the message has to
    // quote it.
    Record names{"Names", {{"name", FieldKind::Integer}}};
    // Of the 500 letters the message keeps the first 40 bytes, and the dots follow the closing
    // quote.
    auto long_value = read_json_body(kJson, R"({"name":")" + std::string(500, 'y') + "\"}", names);
    ASSERT_FALSE(long_value);
    EXPECT_EQ(long_value.error().message, kShape + "name: invalid type: string \"" + std::string(40, 'y') + "\"..., expected i64");

    // The cut never splits a character: "x" then two-byte letters, cut back to 39 bytes.
    std::string letters = "x";
    std::string shown = "x";
    for (int i = 0; i < 300; ++i) letters += "\xC3\xA9";
    // One byte for "x" and 19 letters of two bytes make 39. A twentieth letter would end at byte
    // 41, past the 40 allowed.
    for (int i = 0; i < 19; ++i) shown += "\xC3\xA9";
    auto cut = read_json_body(kJson, R"({"name":")" + letters + "\"}", names);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, kShape + "name: invalid type: string \"" + shown + "\"..., expected i64");
}

// A path reaches the system as a C string, cut at its first NUL: such a path is refused, not cut.
TEST(JsonBody, APathHoldingANulIsRefused) {
    Record paths{"Paths",
                 {{"path", FieldKind::String},
                  {"new_path", FieldKind::String, Presence::Optional},
                  {"name", FieldKind::String, Presence::Optional}}};
    for (const std::string body :
         {R"({"path":"/media/photos/c\u0000/x"})", R"({"path":"/media/photos","new_path":"\u0000"})"}) {
        auto got = read_json_body(kJson, body, paths);
        ASSERT_FALSE(got) << body;
        EXPECT_EQ(got.error().status, 400) << body;
        EXPECT_NE(got.error().message.find("NUL"), std::string::npos) << got.error().message;
    }
    // Other texts are the route's own business.
    EXPECT_TRUE(read_json_body(kJson, R"({"path":"/media/photos","name":"a\u0000b"})", paths));
}

TEST(JsonBody, SyntaxErrorsAre400EvenAfterADuplicate) {
    // The third body repeats `a` and then breaks off; the syntax error wins over the duplicate, so
    // it gets 400 and not 422. The number 1e400 is well formed but too large for a double, and it
    // is refused in the same way.
    const std::string bodies[] = {
        "", "{", "{\"a\":1,\"a\":2", "{\"username\":\"a\",\"password\":\"b\"} x", "{'a':1}", "[1,]",
        "{\"username\":\"a\xFF\",\"password\":\"b\"}",  // broken UTF-8 inside a string
        "1e400",
        std::string(129, '[') + std::string(129, ']'),  // deeper than anything legitimate
    };
    for (const auto& body : bodies) {
        auto got = read_json_value(kJson, body);
        ASSERT_FALSE(got) << body;
        EXPECT_EQ(got.error().status, 400) << body;
        EXPECT_TRUE(got.error().message.starts_with("Failed to parse the request body as JSON: ")) << got.error().message;
    }
    auto empty = read_json_value(kJson, "");
    // The part after the prefix is the wording of nlohmann's parser, so a library update that
    // rewords it fails here.
    EXPECT_EQ(empty.error().message,
              "Failed to parse the request body as JSON: parse error at line 1, column 1: syntax error while parsing value - "
              "unexpected end of input; expected '[', '{', or a literal");
    // 128 levels are the deepest nesting accepted; the last body above has one more.
    auto deep_enough = read_json_value(kJson, std::string(128, '[') + std::string(128, ']'));
    EXPECT_TRUE(deep_enough);
}

TEST(JsonBody, SizeLimit) {
    std::string at_limit(kMaxBodyBytes, 'a');
    // Quotes at both ends turn the letters into one JSON string of exactly the limit, which leaves
    // 2 bytes less for the text itself.
    at_limit.front() = at_limit.back() = '"';
    ASSERT_EQ(at_limit.size(), 2'097'152u);
    auto ok = read_json_value(kJson, at_limit);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->get_ref<const std::string&>().size(), kMaxBodyBytes - 2);

    // A trailing space is still valid JSON, so only the size can cause the refusal. The limit
    // counts raw bytes, whitespace included.
    at_limit.push_back(' ');
    auto over = read_json_value(kJson, at_limit);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().status, 413);
    EXPECT_EQ(over.error().message, "Request body too large");
}

TEST(JsonBody, FitRecordOnParsedValues) {
    Record pair{"Pair", {{"a", FieldKind::Any}, {"b", FieldKind::Integer, Presence::Optional}}};
    // `a` is required and takes any value, so null counts as one and is kept, where an optional
    // field would lose it.
    auto with_null = fit_record(json::parse(R"({"a":null})"), pair);
    ASSERT_TRUE(with_null);
    EXPECT_EQ(to_compact(*with_null), R"({"a":null})");
    // nlohmann parses 7 as an unsigned number. The fitted value has to be signed, so an integer
    // field has one stored type whatever the sign of its input.
    auto from_unsigned = fit_record(json::parse(R"([true, 7])"), pair);
    ASSERT_TRUE(from_unsigned);
    EXPECT_TRUE((*from_unsigned)["b"].is_number_integer());
    EXPECT_FALSE((*from_unsigned)["b"].is_number_unsigned());
    // The reason comes back bare here; the longer prefix appears when the record is fitted through
    // read_json_body.
    EXPECT_EQ(fit_record(json::object(), pair).error(), "missing field `a`");
}

}  // namespace
}  // namespace mirrowdale::util
