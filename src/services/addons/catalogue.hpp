#pragma once
// The fixed catalogue of add-ons the program knows, the Python sources it carries for them and the
// pip requirements of each one's environment.  Built once; read without locks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirrowdale::services::addons {

enum class AddonRuntimeKind { Sidecar, Builtin };
enum class AddonInstallationKind { PythonVenv, ManagedBundle, Builtin };

std::string_view runtime_word(AddonRuntimeKind kind);
std::string_view installation_word(AddonInstallationKind kind);

struct AddonDefinition {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::vector<std::string_view> packages;
    std::optional<std::uint16_t> port;
    AddonRuntimeKind runtime;
    AddonInstallationKind installation;

    bool requires_start() const {
        return runtime == AddonRuntimeKind::Sidecar && installation == AddonInstallationKind::PythonVenv;
    }
};

struct SourceFile {
    std::string_view name;
    std::string_view text;
};

// The eight rows in their fixed order.
std::span<const AddonDefinition> addon_catalogue();
// Exact, case-sensitive id match.
const AddonDefinition* find_addon(std::string_view id);

// The files written into the add-on's folder, in their table order; empty for ids without sources.
std::vector<SourceFile> builtin_sidecar_files(std::string_view id);

// The pip requirements of the add-on's environment: uvicorn and fastapi ahead of the catalogue's
// packages; for the automatic tagger the CUDA build of ONNX Runtime and cuDNN in place of
// onnxruntime.
std::vector<std::string> addon_pip_packages(const AddonDefinition& definition);

}  // namespace mirrowdale::services::addons
