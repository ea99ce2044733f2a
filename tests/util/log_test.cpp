#include "util/log.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::util::log {
namespace {

constexpr std::string_view kTarget = "mirrowdale_lib::db::migrations";

using mirrowdale::testing::read_file;

// A message that makes the whole written line (newline included) exactly `bytes` long.
std::string message_for_line_of(std::size_t bytes, char fill) {
    std::size_t frame = format_line(kTarget, Level::Info, "").size() + 1;
    return std::string(bytes - frame, fill);
}

TEST(LogLine, BracketedUtcStampTargetLevelThenMessage) {
    const std::regex shape(R"(^\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}:\d{2})\]\[mirrowdale_lib::db::migrations\]\[(\w+)\] \[Migration\] done$)");
    const std::pair<Level, std::string> levels[] = {
        {Level::Error, "ERROR"}, {Level::Warn, "WARN"}, {Level::Info, "INFO"}, {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"}};
    ::setenv("TZ", "Asia/Tokyo", 1);  // a local zone far from UTC must not leak into the stamp
    ::tzset();
    for (const auto& [level, name] : levels) {
        std::string line = format_line(kTarget, level, "[Migration] done");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        EXPECT_EQ(m[3], name);
        std::tm tm{};
        ASSERT_NE(strptime((m[1].str() + " " + m[2].str()).c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
        EXPECT_LE(std::abs(static_cast<long>(timegm(&tm) - std::time(nullptr))), 5L) << line;
    }
    ::unsetenv("TZ");
    ::tzset();
}

// The file may reach exactly 40,000 bytes; the write that would pass it starts a new file.
TEST(LogFile, RestartsBeforePassingFortyThousandBytes) {
    mirrowdale::testing::TempDir dir;
    auto file = dir / "logs" / "Mirrowdale.log";
    init_file(file);
    for (int i = 0; i < 40; ++i) info(kTarget, "{}", message_for_line_of(1000, 'a'));
    EXPECT_EQ(std::filesystem::file_size(file), 40000u);
    info(kTarget, "{}", message_for_line_of(1000, 'b'));
    std::string content = read_file(file);
    ASSERT_EQ(content.size(), 1000u);
    EXPECT_EQ(content.find("aaaa"), std::string::npos);
    EXPECT_NE(content.find(std::string(100, 'b')), std::string::npos);
}

// The lines with their date and time taken off: the clock's second may turn between a write and
// the expected line formatted after it.
std::string without_times(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size() - 1;
        auto line = text.substr(at, end - at + 1);
        auto stamp = line.find("][", line.find("][") + 1);
        out += stamp == std::string::npos ? line : line.substr(stamp + 1);
        at = end + 1;
    }
    return out;
}

TEST(LogFile, LowerLimitLevelFilterAndObservers) {
    mirrowdale::testing::TempDir dir;
    auto file = dir / "Mirrowdale.log";
    init_file(file);
    set_max_file_bytes(250);
    std::vector<std::string> seen;
    int id = add_observer([&](Level, std::string_view, std::string_view message) { seen.emplace_back(message); });

    debug(kTarget, "[Migration] hidden at Info");
    info(kTarget, "[Migration] step {}", 1);
    warn(kTarget, "[Migration] step {}", 2);
    EXPECT_EQ(without_times(read_file(file)),
              without_times(format_line(kTarget, Level::Info, "[Migration] step 1") + "\n" +
                            format_line(kTarget, Level::Warn, "[Migration] step 2") + "\n"));
    // A line longer than the whole limit still lands, alone, in a fresh file.
    error(kTarget, "{}", std::string(300, 'x'));
    EXPECT_EQ(without_times(read_file(file)),
              without_times(format_line(kTarget, Level::Error, std::string(300, 'x')) + "\n"));
    info(kTarget, "[Migration] after");
    EXPECT_EQ(without_times(read_file(file)),
              without_times(format_line(kTarget, Level::Info, "[Migration] after") + "\n"));

    remove_observer(id);
    info(kTarget, "[Migration] unobserved");
    EXPECT_EQ(seen, (std::vector<std::string>{"[Migration] step 1", "[Migration] step 2", std::string(300, 'x'),
                                              "[Migration] after"}));
    set_max_file_bytes(40000);
}

}  // namespace
}  // namespace mirrowdale::util::log
