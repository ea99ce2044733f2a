// Family mode's state at start, as `settings.json` leaves it.

#include <fstream>

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::state {
namespace {

TEST(FamilyModeAtStart, LockedOnlyWhenEnabledAndAutoLockIsNotOff) {
    // A nullopt text means that no file is written. Values of the wrong type fall back to a
    // default: the string "yes" leaves `enabled` off, while the string "no" leaves
    // `auto_lock_on_start` on, so that case still locks.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, false},
        {R"({})", false},
        {R"({"family_mode": {"enabled": true}})", true},
        {R"({"family_mode": {"enabled": true, "auto_lock_on_start": false}})", false},
        {R"({"family_mode": {"enabled": true, "auto_lock_on_start": "no"}})", true},
        {R"({"family_mode": {"enabled": "yes"}})", false},
        {R"({"family_mode": true})", false},
        {R"([1, 2])", false},
        {"not json", false},
    };
    for (const auto& [text, locked] : cases) {
        // A new folder for each case, so the one without a file cannot pick up settings from the
        // case before.
        testing::TempDir dir;
        if (text) std::ofstream(dir / "settings.json") << *text;
        EXPECT_EQ(family_mode_locked_at_start(dir.path()), locked) << text.value_or("<no file>");
    }
    // The built state starts from the same rule.
    testing::TempDir dir;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the state is built.
    std::ofstream(dir / "settings.json") << R"({"family_mode": {"enabled": true}})";
    auto state = new_app_state(dir.path(), 0);
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE((*state)->family_mode_locked.load());
}

}  // namespace
}  // namespace mirrowdale::state
