// Bytes of the web interface's first screen over the wire, from the embedded server beside nginx
// with gzip on (its usual setup), both serving the same built folder, for a browser that sends
// `Accept-Encoding: gzip, br`: the page, then every script and stylesheet the page names
// (script src, modulepreload and stylesheet links). Prints each file's answer from both, the
// totals of the scripts, and the ratio ours / nginx; also the cache-control each answers.
//
//   bench_initial_js [built folder]     (frontend/dist of the source tree by default)

#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "load_client.hpp"
#include "server/listener.hpp"
#include "state/app_state.hpp"
#include "state/server_state.hpp"
#include "support/http_client.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace {

using namespace mirrowdale::bench;

struct Answer {
    unsigned status = 0;
    std::size_t bytes = 0;
    std::string encoding, cache;
};

Answer fetch(std::uint16_t port, const std::string& path) {
    auto reply = mirrowdale::testing::http_get(port, path, {{"accept-encoding", "gzip, br"}});
    return {reply.status, reply.body.size(), reply.header("content-encoding").value_or("identity"),
            reply.header("cache-control").value_or("-")};
}

// The files a page loads before it can draw: its scripts, preloaded modules and stylesheets.
std::vector<std::string> named_files(const std::string& page) {
    std::vector<std::string> out;
    static const std::regex kRef(R"re(<(?:script[^>]*\ssrc|link[^>]*\shref)="(/[^"]+\.(?:js|css))")re");
    for (std::sregex_iterator it(page.begin(), page.end(), kRef), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mirrowdale;
    util::log::set_level(util::log::Level::Error);
    std::filesystem::path ui =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path(MIRROWDALE_SOURCE_DIR) / "frontend" / "dist";
    if (!std::filesystem::exists(ui / "index.html")) {
        std::fprintf(stderr, "no built interface at %s (scripts/build-frontend)\n", ui.c_str());
        return 1;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "mirrowdale-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    std::filesystem::path dir = pattern;

    auto state = state::new_app_state(dir / "data", 0);
    if (!state) return 1;
    util::Runtime runtime(2);
    std::promise<std::uint16_t> bound;
    server::ServerOptions options;
    options.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
    server::spawn_http_server(runtime.executor(), state::server_state(*state), ui, std::move(options));
    runtime.start();
    auto ours = bound.get_future().get();

    auto nginx_port = free_port();
    Nginx nginx(dir / "nginx", ui, nginx_port, 1,
                "gzip on; gzip_types text/css text/javascript application/javascript; "
                "types { text/html html; text/javascript js; text/css css; }");
    bool have_nginx = nginx.started() && wait_until_answering(nginx_port);

    auto page = mirrowdale::testing::http_get(ours, "/");
    auto files = named_files(page.body);
    std::printf("%-44s %-10s %9s %-9s %9s  %s\n", "file", "server", "bytes", "encoding", "identity", "cache-control");
    std::size_t ours_js = 0, nginx_js = 0, identity_js = 0;
    files.insert(files.begin(), "/");
    for (const auto& file : files) {
        auto plain = mirrowdale::testing::http_get(ours, file).body.size();
        auto mine = fetch(ours, file);
        std::printf("%-44s %-10s %9zu %-9s %9zu  %s\n", file.c_str(), "mirrowdale", mine.bytes, mine.encoding.c_str(),
                    plain, mine.cache.c_str());
        Answer theirs;
        if (have_nginx) {
            theirs = fetch(nginx_port, file);
            std::printf("%-44s %-10s %9zu %-9s\n", "", "nginx", theirs.bytes, theirs.encoding.c_str());
        }
        if (file.ends_with(".js")) {
            ours_js += mine.bytes;
            nginx_js += theirs.bytes;
            identity_js += plain;
        }
    }
    std::printf("\ninitial JS: mirrowdale %.1f KB (%.1f KB uncompressed)", ours_js / 1000.0, identity_js / 1000.0);
    if (have_nginx && nginx_js > 0)
        std::printf(", nginx gzip %.1f KB, ratio mirrowdale / nginx %.2f\n", nginx_js / 1000.0,
                    static_cast<double>(ours_js) / static_cast<double>(nginx_js));
    else
        std::printf("; nginx could not be started\n");
    runtime.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
