#pragma once
// The desktop services a browser page cannot reach: the folder of a file in the file manager
// (`show_in_folder`), an image on the system clipboard (`copy_image_to_clipboard`) and the hook of
// the image context menu, which the web interface draws itself (`show_image_context_menu`).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "shell_logic/dispatcher.hpp"
#include "commands/image_fetch.hpp"

namespace mirrowdale::shell_logic {

struct DesktopCommandOptions {
    // The desktop's opener, handed a file:// URI of the folder.
    std::string opener = "xdg-open";
    // Clipboard tools, tried in order; each gets the MIME type appended and the image on stdin.
    std::vector<std::vector<std::string>> clipboard_tools = {{"wl-copy", "--type"},
                                                             {"xclip", "-selection", "clipboard", "-t"}};
    // How long one clipboard tool may take to read the image and end.
    std::chrono::milliseconds clipboard_tool_limit{10000};
    ImageFetchLimits fetch;
};

// The parent of `path` worked out on its text, or empty when it has none (empty path, "/").
std::string parent_folder_text(std::string_view path);
// "file://" and the path with every byte but unreserved characters and '/' percent-encoded.
std::string file_uri(std::string_view absolute_path);

// Hands `data` to the tools in order until one takes it (exit status 0); false when none did.
bool copy_to_clipboard_tools(const std::vector<std::vector<std::string>>& tools, std::string_view mime,
                             std::string_view data, std::chrono::milliseconds limit);

void register_desktop_commands(CommandTable& table, DesktopCommandOptions options = {});

}  // namespace mirrowdale::shell_logic
