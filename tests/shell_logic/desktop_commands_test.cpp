#include "commands/desktop.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "call_command.hpp"
#include "fake_handle.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/running_server.hpp"

namespace mirrowdale::shell_logic {
namespace {

using nlohmann::json;
using testing::answer_error;
using testing::answer_value;
using testing::call_command;
using testing::FakeHandle;
using mirrowdale::testing::TempDir;
namespace fs = std::filesystem;

using mirrowdale::testing::read_file;
using mirrowdale::testing::write_file;

// A stand-in desktop tool: records its arguments and its standard input, then exits with `code`.
fs::path fake_tool(const TempDir& dir, const std::string& name, int code) {
    auto path = dir / name;
    // Each run overwrites both files, so they show the last call. Reading standard input to its
    // end with cat keeps the script alive until the caller has written everything. The echo ends
    // the arguments with a newline, which the expected texts include.
    write_file(path, fmt::format("#!/bin/sh\necho \"$@\" > '{0}.args'\ncat > '{0}.stdin'\nexit {1}\n", path.string(), code));
    ::chmod(path.c_str(), 0755);
    return path;
}

// Polls every 20 ms for at most 250 rounds, about 5 seconds. It sees that the file exists, not
// that its content is complete.
bool wait_for_file(const fs::path& path) {
    for (int i = 0; i < 250 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(path);
}

TEST(DesktopCommands, ParentFolderAndUri) {
    struct Case {
        std::string path, parent;
    };
    // The parent is worked out from the text alone. A trailing slash does not count as a level, so
    // "/home/user/" gives "/home" and not "/home/user".
    for (const auto& c : std::vector<Case>{{"/home/user/a.jpg", "/home/user"},
                                           {"/home/a.jpg", "/home"},
                                           {"/a.jpg", "/"},
                                           {"/home/user/", "/home"},
                                           {"/", ""},
                                           {"", ""},
                                           {"a.jpg", ""}}) {
        EXPECT_EQ(parent_folder_text(c.path), c.parent) << c.path;
    }
    // The space becomes %20 and the percent sign %25, while slashes, the dash and the trailing
    // slash stay as they are.
    EXPECT_EQ(file_uri("/home/me/My Photos/-x%"), "file:///home/me/My%20Photos/-x%25");
}

class ShowInFolder : public ::testing::Test {
protected:
    void SetUp() override {
        DesktopCommandOptions options;
        options.opener = fake_tool(dir_, "opener", 0).string();
        register_desktop_commands(handle_.commands(), options);
    }
    // Declared before handle_ and so destroyed after it: the folder with the opener script
    // outlives the handle whose commands were given its path.
    TempDir dir_;
    FakeHandle handle_;
};

TEST_F(ShowInFolder, HandsTheOpenerTheFoldersUri) {
    fs::create_directory(dir_ / "my pics");
    // Only the folder is created. The image itself need not exist for its folder to be shown.
    auto path = (dir_ / "my pics" / "not-even-there.jpg").string();
    EXPECT_TRUE(answer_value(call_command(handle_, "show_in_folder", json{{"path", path}})).is_null());
    ASSERT_TRUE(wait_for_file(dir_ / "opener.args"));
    // The shell creates the .args file before echo writes into it, so the content gets a moment to
    // arrive after the file appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(dir_ / "opener.args"), file_uri((dir_ / "my pics").string()) + "\n");
}

TEST_F(ShowInFolder, StartsNothingWithoutAnExistingFolder) {
    mirrowdale::testing::LogCapture logs;
    write_file(dir_ / "a-file", "x");
    const std::vector<std::string> paths = {"", "/", (dir_ / "missing" / "a.jpg").string(),
                                            (dir_ / "a-file" / "b.jpg").string(), "relative/a.jpg"};
    for (const auto& path : paths) {
        EXPECT_TRUE(answer_value(call_command(handle_, "show_in_folder", json{{"path", path}})).is_null()) << path;
    }
    // A missing file proves nothing straight after the call, so an opener started by mistake gets
    // time to leave its mark.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(dir_ / "opener.args"));
    // Three of the five paths have a parent text that is no usable folder: the missing one, the
    // plain file and the relative one. For "" and "/" there is no parent text, and the count
    // leaves no line for them.
    EXPECT_EQ(logs.count("[Desktop] Not showing"), 3u);
}

TEST(ShowInFolderWithoutOpener, FailsWithTheStartError) {
    FakeHandle handle;
    TempDir dir;
    DesktopCommandOptions options;
    options.opener = "mirrowdale-no-such-opener";
    register_desktop_commands(handle.commands(), options);
    // The parent folder exists here, so the call gets as far as starting the opener, and the error
    // has to name the program.
    auto error = answer_error(call_command(handle, "show_in_folder", json{{"path", (dir / "a.jpg").string()}}));
    EXPECT_NE(error.find("mirrowdale-no-such-opener"), std::string::npos) << error;
}

// Images served by the real server from a folder of files, and clipboard tools that record them.
class CopyImage : public ::testing::Test {
protected:
    // setup() writes into site_, which must already be constructed. Members are built in
    // declaration order, so site_ has to stay declared above server_.
    CopyImage() : server_(setup()) {}

    mirrowdale::testing::RunningServer::Setup setup() {
        fs::create_directories(site_ / "assets");
        // The length is given because the text holds zero bytes; without it the string would end
        // after \x10, at 5 bytes in place of 16.
        write_file(site_ / "assets" / "a.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
        write_file(site_ / "assets" / "tiny.bin", "\x89P");
        // 4096 bytes lie below the default cap of 1 << 20 and above the 1024 that the refusal test
        // sets.
        write_file(site_ / "assets" / "big.png", std::string(4096, 'x'));
        mirrowdale::testing::RunningServer::Setup s;
        s.frontend_dir = site_.path();
        return s;
    }
    std::string url(const std::string& name) const {
        return fmt::format("http://127.0.0.1:{}/assets/{}", server_.port(), name);
    }
    // The fixture registers nothing by itself, so each test calls this before its first copy. Each
    // tool is a program followed by its leading arguments.
    void register_with(std::vector<std::vector<std::string>> tools, std::size_t max_bytes = 1 << 20) {
        DesktopCommandOptions options;
        options.clipboard_tools = std::move(tools);
        options.fetch.max_bytes = max_bytes;
        options.fetch.total_timeout = std::chrono::seconds(10);
        register_desktop_commands(handle_.commands(), options);
    }
    // The answer's JSON text, in its member order.
    std::string copy(const std::string& image_url) {
        auto answer = call_command(handle_, "copy_image_to_clipboard", json{{"imageUrl", image_url}});
        EXPECT_TRUE(answer && answer->ok) << (answer ? answer->json : "");
        return answer ? answer->json : "";
    }
    std::string copy_error(const std::string& image_url) {
        return answer_error(call_command(handle_, "copy_image_to_clipboard", json{{"imageUrl", image_url}}));
    }

    TempDir site_;
    TempDir tools_;
    mirrowdale::testing::RunningServer server_;
    FakeHandle handle_;
};

TEST_F(CopyImage, TheSecondToolTakesTheImageWhenTheFirstFails) {
    auto broken = fake_tool(tools_, "wl-copy", 1);
    auto working = fake_tool(tools_, "xclip", 0);
    register_with({{broken.string(), "--type"}, {working.string(), "-selection", "clipboard", "-t"}});
    auto answer = copy(url("a.webp"));
    EXPECT_EQ(answer, R"({"success":true})");
    // The first tool did run and was passed over for its exit code of 1. The image type is added
    // after the configured arguments.
    EXPECT_EQ(read_file(tools_ / "wl-copy.args"), "--type image/webp\n");
    EXPECT_EQ(read_file(tools_ / "xclip.args"), "-selection clipboard -t image/webp\n");
    EXPECT_EQ(read_file(tools_ / "xclip.stdin"), std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));

    // Two bytes are too short for any signature: offered as PNG.
    EXPECT_EQ(copy(url("tiny.bin")), R"({"success":true})");
    EXPECT_EQ(read_file(tools_ / "xclip.args"), "-selection clipboard -t image/png\n");
}

TEST_F(CopyImage, WithoutAWorkingToolTheCallSucceedsWithSuccessFalse) {
    // The first tool cannot be started and the second exits with 3. Both count as not working, and
    // the call itself is still answered as ok.
    register_with({{(tools_ / "missing-tool").string()}, {fake_tool(tools_, "fails", 3).string()}});
    EXPECT_EQ(copy(url("a.webp")),
              R"x({"success":false,"error":"No clipboard tool available (install wl-copy or xclip)"})x");
}

TEST_F(CopyImage, RefusesOtherSchemesStatusesAndBodiesPastTheCap) {
    // This tool would succeed, so the absence of its .args file at the end shows that no refused
    // image reached it.
    auto tool = fake_tool(tools_, "xclip", 0);
    register_with({{tool.string()}}, 1024);
    const std::vector<std::string> refusals = {"file:///etc/passwd", "FILE:///etc/hostname", "ftp://127.0.0.1/a.png",
                                               "gopher://127.0.0.1/", "/assets/a.webp",
                                               "data:image/png;base64,iVBORw0KGgo="};
    for (const auto& refused : refusals) {
        auto error = copy_error(refused);
        EXPECT_TRUE(error.starts_with("Failed to fetch image: ")) << refused << ": " << error;
    }
    EXPECT_EQ(copy_error(url("none.png")), "HTTP error: 404 Not Found");
    // The request itself succeeds here and the body breaks the cap, 4096 bytes against 1024, hence
    // a different message from a failed fetch.
    auto large = copy_error(url("big.png"));
    EXPECT_TRUE(large.starts_with("Failed to read image data: ")) << large;
    // Relies on nothing listening on port 1, so that the connection fails.
    auto refused = copy_error("http://127.0.0.1:1/a.png");
    EXPECT_TRUE(refused.starts_with("Failed to fetch image: ")) << refused;
    EXPECT_FALSE(fs::exists(tools_ / "xclip.args"));
}

TEST(ImageMime, FirstBytesDecide) {
    EXPECT_EQ(sniff_image_mime("\x89PNG...."), "image/png");
    EXPECT_EQ(sniff_image_mime("\xFF\xD8\xFF\xE0"), "image/jpeg");
    EXPECT_EQ(sniff_image_mime("GIF89a"), "image/gif");
    // The leading RIFF is enough for image/webp; the form name after the size field is not looked
    // at. Unknown bytes such as "BM" fall back to image/png.
    EXPECT_EQ(sniff_image_mime("RIFFxxxxAVI "), "image/webp");
    EXPECT_EQ(sniff_image_mime("BM"), "image/png");
    EXPECT_EQ(sniff_image_mime(""), "image/png");
}

TEST(ContextMenu, LogsOneLineAndAnswersNull) {
    FakeHandle handle;
    register_desktop_commands(handle.commands());
    mirrowdale::testing::LogCapture logs;
    // Neither absent members nor the unknown member "x" refuse the call. Two calls make the two
    // log lines counted below.
    for (const json& options : {json::object(), json{{"imageUrl", "u"}, {"filePath", "/p"}, {"isVideo", true}, {"x", 1}}}) {
        EXPECT_TRUE(answer_value(call_command(handle, "show_image_context_menu", json{{"options", options}})).is_null());
    }
    EXPECT_EQ(logs.count("Context menu requested - frontend should handle this"), 2u);
    auto error = answer_error(call_command(handle, "show_image_context_menu", json{{"options", json{{"isVideo", "yes"}}}}));
    EXPECT_TRUE(error.starts_with("invalid args `options` for command `show_image_context_menu`: ")) << error;
}

}  // namespace
}  // namespace mirrowdale::shell_logic
