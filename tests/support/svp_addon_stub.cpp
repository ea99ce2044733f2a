/*
 * Points the shared add-on stub launcher at the SVP script.
 */
#include "support/svp_addon_stub.hpp"

namespace mirrowdale::testing {

SvpAddonStub start_svp_addon_stub(const std::filesystem::path& dir) {
    return start_addon_stub(MIRROWDALE_TEST_DATA_DIR "/svp/addon_stub.py", dir);
}

}  // namespace mirrowdale::testing
