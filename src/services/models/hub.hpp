#pragma once
// What the model hub says about one file before it is fetched: the commit a revision names and the
// digest the hub declares for the file.  Asked with a HEAD request that follows no redirect, since
// the hub states both on its own answer (a large file's answer is a redirect to its storage).

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "services/models/catalogue.hpp"

namespace mirrowdale::services::models {

struct HubFileHead {
    std::string commit;                        // X-Repo-Commit, 40 lower-case hex digits
    std::optional<std::string> sha256;         // X-Linked-Etag of a large file (or a 64-digit ETag)
    std::optional<std::string> git_blob_sha1;  // the ETag of a small file: the Git blob id of its bytes
};

// "HTTP {status} resolving {filename}", "The model hub named no commit for {filename}", or the
// transfer's own message.
std::expected<HubFileHead, std::string> hub_file_head(const ModelSource& source, const std::string& url,
                                                      std::string_view filename, const std::atomic<bool>& cancel);

// A header value without surrounding blanks, a weak-validator "W/" and quotes, lower-cased.
std::string clean_etag(std::string_view value);

}  // namespace mirrowdale::services::models
