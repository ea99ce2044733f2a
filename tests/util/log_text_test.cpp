// Outside text inside log lines stays on one line and cannot steer a terminal.

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/log_text.hpp"

namespace mirrowdale::util {
namespace {

TEST(LogText, EscapesControlCharactersAndBackslashes) {
    EXPECT_EQ(escape_log_text("plain/Ünïcode path"), "plain/Ünïcode path");
    EXPECT_EQ(escape_log_text("a\nb\rc\td"), "a\\nb\\rc\\td");
    EXPECT_EQ(escape_log_text("\x1b[31mred\x7f"), "\\x1b[31mred\\x7f");
    EXPECT_EQ(escape_log_text("C:\\n"), "C:\\\\n");  // a literal backslash-n is not mistaken for a break
}

TEST(LogText, AssetGrantLogsTheFolderEscaped) {
    testing::TempDir data;
    auto state = state::new_app_state(data.path(), 0);
    ASSERT_TRUE(state);
    state::allow_asset_path(*state, "/ignored");  // no scope yet: nothing happens, nothing is logged
    (*state)->asset_scope.set([](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected("bad\npattern");
    });
    testing::LogCapture log;
    state::allow_asset_path(*state, "/media/x\n[2026-01-01][00:00:00][forged][INFO] y");
    auto lines = log.tagged("[AssetScope]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "[AssetScope] Failed to allow '/media/x\\n[2026-01-01][00:00:00][forged][INFO] y': bad\\npattern");
    EXPECT_EQ(lines[0].level, log::Level::Warn);
}

}  // namespace
}  // namespace mirrowdale::util
