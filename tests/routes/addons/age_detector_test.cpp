// The age detector through the real server: the add-on manager writes the carried service and
// starts it (with the stand-in models in place of its environment's libraries), the proxy lets
// this computer ask it about a file of a watched directory, and the age-detection task stores
// what it answers with the image.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "routes/addons/mod.hpp"
#include "routes/images/media_library.hpp"
#include "services/addons/catalogue.hpp"
#include "services/addons/manager.hpp"
#include "services/task_queue/dispatch.hpp"
#include "state/task_queue_access.hpp"
#include "support/free_port.hpp"
#include "support/running_server.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::routes {
namespace {

namespace fs = std::filesystem;
using mirrowdale::testing::http_call;
using mirrowdale::testing::http_get;
using mirrowdale::testing::MediaLibrary;
using mirrowdale::testing::reply_json;
using util::json;

using mirrowdale::testing::free_port;

// A picture the stand-in models read: each red box is a face whose age is its green value.
void draw_faces(const fs::path& out) {
    const auto script = fmt::format(
        "from PIL import Image\n"
        "p = Image.new('RGB', (240, 180), (128, 128, 128))\n"
        "p.paste((255, 8, 0), (10, 10, 50, 50))\n"
        "p.paste((255, 31, 0), (100, 40, 170, 110))\n"
        "p.save('{}')\n",
        out.string());
    const fs::path file = out.parent_path() / "draw.py";
    std::ofstream(file) << script;
    ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 '{}'", file.string()).c_str()), 0);
    fs::remove(file);
}

class AgeDetectorRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // The add-on's environment: its interpreter serves the deployed app.py with stand-in models.
        const fs::path folder = server.data_dir() / "addons" / "age-detector";
        fs::create_directories(folder / "venv" / "bin");
        std::ofstream(folder / "venv" / "bin" / "python") << "#!/bin/sh\nexec /usr/bin/python3 " MIRROWDALE_SOURCE_DIR
                                                             "/addons/age-detector/tests/serve_standin.py \"$@\"\n";
        fs::permissions(folder / "venv" / "bin" / "python", fs::perms::owner_all);
        services::addons::ManagerOptions options;
        options.health_poll = std::chrono::milliseconds(50);
        options.port_overrides["age-detector"] = port;
        server.state()->addons = std::make_shared<services::addons::AddonManager>(server.data_dir(), options);
        addons::install_settings_addon_ops(server.state());
    }
    void TearDown() override { server.state()->addons->stop_all_addons(); }

    json post(const std::string& target, const json& body) {
        auto reply =
            http_call(server.port(), {"POST", target, {{"Content-Type", "application/json"}}, body.dump(), {}});
        last_status = reply.status;
        return reply_json(reply);
    }

    testing::RunningServer server;
    std::uint16_t port = free_port();
    unsigned last_status = 0;
};

TEST_F(AgeDetectorRoutes, StartsDetectsThroughTheProxyAndStoresTheTaskAnswer) {
    auto started = post("/api/addons/age-detector/start", json::object());
    ASSERT_EQ(last_status, 200u) << started.dump();
    const fs::path deployed = server.data_dir() / "addons" / "age-detector" / "app.py";
    ASSERT_TRUE(fs::exists(deployed));
    EXPECT_EQ(services::fixtures::read_file(deployed),
              std::string(services::addons::builtin_sidecar_files("age-detector").at(0).text));
    auto status = reply_json(http_get(server.port(), "/api/settings/age-detection/status"));
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["running"], true);
    auto health = reply_json(http_get(server.port(), "/api/addons/age-detector/api/health"));
    EXPECT_EQ(health,
              (json{{"status", "ok"}, {"backends", {{"insightface", false}, {"mivolo", false}, {"opencv", false}}}}));

    MediaLibrary lib(server.state());
    const auto dir = lib.add_directory("people");
    const fs::path picture = lib.folder("people") / "two.png";
    draw_faces(picture);

    auto found = post("/api/addons/age-detector/api/detect", {{"file_path", picture.string()}});
    ASSERT_EQ(last_status, 200u) << found.dump();
    EXPECT_EQ(found["detected_ages"], "31,8");
    EXPECT_EQ(found["min_age"], 8);
    EXPECT_EQ(found["faces"][0]["bbox"], (json{93, 33, 177, 117}));
    EXPECT_EQ(found["faces"][1]["age_bracket"], "child");

    // A file outside the watched directories never reaches the service.
    const fs::path outside = server.data_dir() / "outside.png";
    draw_faces(outside);
    post("/api/addons/age-detector/api/detect", {{"file_path", outside.string()}});
    EXPECT_EQ(last_status, 403u);
    // Asked for an address, the service refuses this computer's own.
    auto refused = post("/api/addons/age-detector/api/detect", {{"url", "http://127.0.0.1:1/x.png"}});
    EXPECT_EQ(last_status, 502u);
    EXPECT_EQ(refused["detail"], "Failed to fetch image: 127.0.0.1 is not a public address");
    // Without the manager's token the service answers nobody.
    auto direct = http_call(
        port,
        {"POST", "/detect", {{"Content-Type", "application/json"}}, json{{"file_path", picture.string()}}.dump(), {}});
    EXPECT_EQ(direct.status, 401u);

    // The age-detection task of the imported picture: the answer lands in its row.
    const auto image = lib.import(picture, dir);
    ASSERT_GT(image, 0);
    util::Runtime runtime{1};
    runtime.start();
    const auto context = state::task_queue_context(server.state(), runtime.executor());
    const json payload{{"image_id", image}, {"directory_id", dir}};
    auto outcome =
        boost::asio::co_spawn(runtime.executor(), services::task_queue::run_task(context, "age_detect", payload, {}),
                              boost::asio::use_future)
            .get();
    runtime.stop();
    ASSERT_TRUE(outcome) << outcome.error().message;
    auto detail = reply_json(http_get(server.port(), fmt::format("/api/images/{}{}", image, MediaLibrary::query(dir))));
    const auto stored = util::parse_json(detail["age_detection_data"].get<std::string>()).value();
    EXPECT_EQ(stored["detected_ages"], "31,8");
    EXPECT_EQ(stored["num_faces"], 2);
    EXPECT_EQ(lib.text(dir, fmt::format("SELECT detected_ages FROM images WHERE id = {}", image)), "31,8");

    auto after = reply_json(http_get(server.port(), "/api/addons/age-detector/api/health"));
    EXPECT_EQ(after["backends"]["insightface"], true);
    EXPECT_EQ(after["backends"]["mivolo"], true);
}

}  // namespace
}  // namespace mirrowdale::routes
