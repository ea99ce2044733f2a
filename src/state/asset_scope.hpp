#pragma once
// The seam between the server side and the webview's asset protocol: a set-once slot holding the
// shell's grant of recursive read access to a folder.  Without a webview (tests, headless runs)
// the slot stays empty and grants are skipped.

#include <expected>
#include <functional>
#include <mutex>
#include <string>

namespace mirrowdale::state {

// Grants read access to a folder and everything below it; the error is the scope's own text.
using AssetGrant = std::function<std::expected<void, std::string>(const std::string& path)>;

class AssetScopeSlot {
public:
    // False, keeping the stored grant, when one was set already.
    bool set(AssetGrant grant);
    // The grant, or an empty function while none is set.
    AssetGrant get() const;

private:
    mutable std::mutex mutex_;
    AssetGrant grant_;
};

}  // namespace mirrowdale::state
