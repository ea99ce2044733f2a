#pragma once
// The tray icon and its menu. The icon is a status-notifier item of our own on the session bus,
// with its menu exported through libdbusmenu (loaded at run time), so that a left click, which
// the desktop's panel sends as the item's activation, brings the window back. Where no panel
// watches for such items, a plain status icon stands in. A machine without libdbusmenu has the
// status icon alone, which is logged.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace mirrowdale::shell {

class GtkShell;

class Tray {
public:
    // Builds the icon with "Open Mirrowdale", "Open in Browser" and "Quit".
    static std::expected<std::unique_ptr<Tray>, std::string> build(GtkShell& shell, std::uint16_t port);
    ~Tray();

    struct Impl;

private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirrowdale::shell
