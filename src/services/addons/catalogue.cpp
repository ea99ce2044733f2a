/*
 * Holds the fixed table of add-ons and derives from it what an installation needs: the Python
 * packages to install and the source files to write. Lookups go by exact id, and that id ties
 * three tables together: the definitions, the file order of each add-on and the embedded sources,
 * whose paths begin with it. An id changed in one table must change in the others, and in the
 * package rules that test for it by name. The tables are built on first use and only read
 * afterwards.
 */
#include "services/addons/catalogue.hpp"

#include <array>

#include "services/addons/embedded_sources.hpp"

namespace mirrowdale::services::addons {

namespace {

using R = AddonRuntimeKind;
using I = AddonInstallationKind;

const std::vector<AddonDefinition>& rows() {
    static const std::vector<AddonDefinition> catalogue = {
        {"auto-tagger", "Auto Tagger", "Automatically tag images using ONNX-based classification models",
         {"onnxruntime", "numpy", "Pillow", "huggingface-hub==1.18.0"}, 18001, R::Sidecar, I::PythonVenv},
        {"age-detector", "Age Detector", "Detect and classify age ratings in images using deep learning",
         {"torch", "torchvision", "transformers", "ultralytics", "insightface", "onnxruntime", "numpy", "Pillow",
          "opencv-python-headless"},
         18002, R::Sidecar, I::PythonVenv},
        {"whisper-subtitles", "Whisper Subtitles", "Generate subtitles from video audio using Whisper speech recognition",
         {"faster-whisper==1.2.1", "numpy"}, 18003, R::Sidecar, I::PythonVenv},
        {"cast", "Chromecast/DLNA", "Cast media to Chromecast and DLNA-compatible devices on the local network",
         {"pychromecast==14.0.10", "async-upnp-client", "aiohttp"}, 18006, R::Sidecar, I::PythonVenv},
        {"svp", "SVP (SmoothVideo Project)", "High quality frame interpolation using VapourSynth and SVPflow",
         {"vapoursynth"}, 18008, R::Sidecar, I::PythonVenv},
        {"lada", "LADA Video Restoration", "Restore mosaic-obscured video using a managed accelerated sidecar", {},
         std::nullopt, R::Sidecar, I::ManagedBundle},
        {"curation-game", "Curation Game", "Rapidly keep or discard media from the current gallery view", {},
         std::nullopt, R::Builtin, I::Builtin},
        {"wd14-sidecar", "WD14 Text Sidecars", "Import, absorb, and export same-stem WD14 tag text files", {},
         std::nullopt, R::Builtin, I::Builtin},
    };
    return catalogue;
}

struct SourceOrder {
    std::string_view id;
    std::vector<std::string_view> files;
};

// Which files each add-on carries, in the order they are written.
const std::vector<SourceOrder>& source_orders() {
    // An add-on without an entry here yields no files, even if embedded sources exist under its
    // id.
    static const std::vector<SourceOrder> orders = {
        {"svp",
         {"app.py", "session_protocol.py", "processing_session.py", "session_api.py", "manager_graph.py",
          "fmp4_stream.py", "fmp4_processor.py"}},
        {"cast", {"app.py"}},
        {"whisper-subtitles", {"app.py"}},
        {"age-detector", {"app.py"}},
        {"auto-tagger", {"app.py", "runtime_probe.py"}},
    };
    return orders;
}

std::optional<std::string_view> embedded_text(std::string_view id, std::string_view name) {
    for (std::size_t i = 0; i < detail::kEmbeddedSourceCount; ++i) {
        const auto& source = detail::kEmbeddedSources[i];
        const auto& path = source.path;
        // The length test makes id, slash and name cover the whole path, so prefix and suffix
        // cannot overlap or leave a gap: "cast" and "app.py" match only the 11 characters of
        // "cast/app.py".
        if (path.size() == id.size() + 1 + name.size() && path.starts_with(id) && path[id.size()] == '/' &&
            path.ends_with(name))
            return source.text;
    }
    return std::nullopt;
}

}  // namespace

std::string_view runtime_word(AddonRuntimeKind kind) { return kind == R::Sidecar ? "sidecar" : "builtin"; }

std::string_view installation_word(AddonInstallationKind kind) {
    switch (kind) {
        case I::PythonVenv: return "python_venv";
        case I::ManagedBundle: return "managed_bundle";
        case I::Builtin: return "builtin";
    }
    // Reached only by a value outside the enumerators; it keeps every path returning a word.
    return "builtin";
}

std::span<const AddonDefinition> addon_catalogue() { return rows(); }

// The pointer refers into the static table, so callers must not free it; an unknown id gives null.
const AddonDefinition* find_addon(std::string_view id) {
    for (const auto& row : rows())
        if (row.id == id) return &row;
    return nullptr;
}

std::vector<SourceFile> builtin_sidecar_files(std::string_view id) {
    std::vector<SourceFile> files;
    for (const auto& order : source_orders()) {
        if (order.id != id) continue;
        // A source the build does not carry yet (an add-on whose service lives elsewhere) is left
        // out rather than written empty.
        for (auto name : order.files)
            if (auto text = embedded_text(id, name)) files.push_back({name, *text});
    }
    return files;
}

std::vector<std::string> addon_pip_packages(const AddonDefinition& definition) {
    // Every result starts with these two, even for a definition that lists no packages.
    std::vector<std::string> packages = {"uvicorn[standard]", "fastapi"};
    for (auto package : definition.packages) {
        // Matches the bare name or an exact pin, not any name with that prefix. The GPU build
        // added below provides the same Python module, and having both installed would let one
        // overwrite the other. For this add-on the four listed packages become seven: two base,
        // three kept, two added. Other add-ons, such as age-detector, keep the plain package.
        if (definition.id == "auto-tagger" && (package == "onnxruntime" || package.starts_with("onnxruntime==")))
            continue;
        packages.emplace_back(package);
    }
    if (definition.id == "auto-tagger") {
        packages.emplace_back("onnxruntime-gpu[cuda,cudnn]==1.23.2");
        packages.emplace_back("nvidia-cudnn-cu12==9.24.0.43");
    }
    return packages;
}

}  // namespace mirrowdale::services::addons
