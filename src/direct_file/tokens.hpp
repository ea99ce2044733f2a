#pragma once
// The direct-file tokens: which local file the server hands out at /api/direct-files/{token}.
// At most one file is open at a time: registering a file revokes every earlier token, so a page
// that still holds an old link gets "no longer available" instead of another file.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

namespace mirrowdale::direct_file {

class DirectFileTokens {
public:
    // Empties the map, maps a new random token to `path` and answers the token.
    std::string register_path(std::string path);
    // Forgets `token`; an unknown token is no error.
    void release(const std::string& token);
    std::optional<std::string> path_of(const std::string& token) const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::string> paths_;
};

}  // namespace mirrowdale::direct_file
