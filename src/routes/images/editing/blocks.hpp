#pragma once
// What the adjustment and preview routes share: the adjustment values and their range check, the
// reading of their requests, the one adjustable file of an image, the content check of a path, the
// guard of temporary files and the error wordings. Everything that touches files or databases
// blocks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/library.hpp"
#include "server/http.hpp"
#include "services/editing/pixels.hpp"
#include "state/app_state.hpp"
#include "util/api_error.hpp"
#include "util/json_body.hpp"

namespace mirrowdale::routes::images::editing {

using services::editing::Adjustments;

// The three adjustment keys of a body record, each an optional integer.
extern const util::Field kBrightnessField;
extern const util::Field kContrastField;
extern const util::Field kGammaField;

// The values of a body read by a record holding the three fields: absent is 0; a value outside
// the 32-bit range is refused like any value that does not fit (422).
std::expected<Adjustments, http::Response> adjustments_from_body(const util::json& body);

// Brightness -200..200, then contrast -100..100, then gamma -100..100 (400).
util::ApiResult<void> validate_adjustments(const Adjustments& adjustments);

// `library_id` and `directory_id` of the query, both required (the query refusal otherwise).
struct ImageLocationQuery {
    std::string library_id;
    std::int64_t directory_id = 0;
};
std::expected<ImageLocationQuery, http::Response> read_location_query(const http::Request& request);

// What an adjustment and its preview start from, read in this order: the image id of the path, the
// location query, the body read by `record` and its adjustments (in range), and the image's
// visibility to the client.  The refusal is the first of these that fails.
struct AdjustmentRequest {
    std::int64_t image_id = 0;
    ImageLocationQuery location;
    util::json body;
    Adjustments adjustments;
};
boost::asio::awaitable<std::expected<AdjustmentRequest, http::Response>> read_adjustment_request(
    http::Request& request, const state::AppState& state, const util::Record& record);

struct CapturedImage {
    std::filesystem::path path;
    std::string file_hash;
    db::LibraryRef library;
};

util::ApiResult<CapturedImage> locate_adjustable_image(const state::AppState& state, std::string_view library_id,
                                                       std::int64_t directory_id, std::int64_t image_id);

// 500 "Hash error: {}" when the path cannot be hashed, 400 "Image changed since the adjustment
// operation started" when it holds another content.
util::ApiResult<void> verify_file_hash(const std::filesystem::path& path, std::string_view expected);

inline constexpr std::string_view kImageChanged = "Image changed since the adjustment operation started";

util::ApiError io_error_to_api(std::string_view text);
util::ApiError hash_error_to_api(std::string_view text);
util::ApiError save_error_to_api(std::string_view text);

// An owned temporary path, deleted when the guard goes while armed.
class TempFileGuard {
public:
    TempFileGuard() = default;
    explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)), armed_(true) {}
    TempFileGuard(TempFileGuard&& other) noexcept : path_(std::move(other.path_)), armed_(other.armed_) {
        other.armed_ = false;
    }
    TempFileGuard& operator=(TempFileGuard&&) = delete;
    TempFileGuard(const TempFileGuard&) = delete;
    ~TempFileGuard();

    const std::filesystem::path& path() const { return path_; }
    bool armed() const { return armed_; }
    void disarm() { armed_ = false; }

private:
    std::filesystem::path path_;
    bool armed_ = false;
};

}  // namespace mirrowdale::routes::images::editing
