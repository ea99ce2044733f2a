#pragma once
// The tray icon and its menu, through libayatana-appindicator3 (or libappindicator3) loaded at
// run time: a machine without either library simply has no tray, which is logged.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace mirrowdale::shell {

class GtkShell;

class Tray {
public:
    // Builds the indicator with "Open Mirrowdale", "Open in Browser" and "Quit". Nothing (and no
    // error) when no indicator library is installed.
    static std::expected<std::unique_ptr<Tray>, std::string> build(GtkShell& shell, std::uint16_t port);
    ~Tray();

    struct Impl;

private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirrowdale::shell
