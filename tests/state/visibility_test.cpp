/*
 * Checks which watch directories a client may see, given its zone and the family lock, and how a
 * library is looked up by name. The fixture fills a small table in a fresh database, and its tests
 * query that table directly, some after changing or dropping it. The library lookup instead runs
 * against a fully built application state.
 */
#include "state/visibility.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/temp_dir.hpp"

namespace mirrowdale::state {
namespace {

using Ids = std::unordered_set<std::int64_t>;
using server::ClientZone;

class VisibleDirectories : public ::testing::Test {
protected:
    // Row 4 holds 2 in all three flags and appears in none of the expected sets, so a flag counts
    // when it equals 1, not merely when it is non-zero.
    void SetUp() override {
        auto opened = db::Connection::open(dir / "library.db");
        ASSERT_TRUE(opened) << opened.error();
        conn = std::move(*opened);
        // id: family_safe, lan_visible, public_access
        ASSERT_TRUE(conn.exec(R"(
            CREATE TABLE watch_directories (id INTEGER PRIMARY KEY, path TEXT,
                family_safe INTEGER DEFAULT 0, lan_visible INTEGER DEFAULT 1, public_access INTEGER DEFAULT 0);
            INSERT INTO watch_directories VALUES (1, '/a', 1, 1, 1);
            INSERT INTO watch_directories VALUES (2, '/b', 0, 1, 0);
            INSERT INTO watch_directories VALUES (3, '/c', 1, 0, 1);
            INSERT INTO watch_directories VALUES (4, '/d', 2, 2, 2);
            INSERT INTO watch_directories VALUES (5, '/e', 1, 1, 0);
        )"));
    }

    testing::TempDir dir{"mirrowdale-visibility"};
    // Declared after `dir`, so it is destroyed first and the database is closed before its folder
    // goes.
    db::Connection conn;
};

TEST_F(VisibleDirectories, ZoneAndLockTable) {
    struct Case {
        ClientZone zone;
        bool locked;
        Ids ids;
    };
    // A lock narrows the local network from {1, 2, 5} to {1, 5}, as row 2 is not family-safe. The
    // public result stays {1, 3} under the lock because both rows are family-safe already.
    const std::vector<Case> cases = {
        {ClientZone::Localhost, true, {1, 3, 5}},
        {ClientZone::LocalNetwork, false, {1, 2, 5}},
        {ClientZone::LocalNetwork, true, {1, 5}},
        {ClientZone::Public, false, {1, 3}},
        {ClientZone::Public, true, {1, 3}},
    };
    for (const auto& c : cases) {
        auto visibility = query_visible_directories(conn, c.zone, c.locked);
        ASSERT_TRUE(visibility) << visibility.error();
        EXPECT_FALSE(visibility->unrestricted);
        EXPECT_EQ(visibility->ids, c.ids) << zone_text(c.zone) << " locked=" << c.locked;
    }
    auto host = query_visible_directories(conn, ClientZone::Localhost, false);
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->unrestricted);
    // There is no row 99: an unrestricted result admits ids without looking them up.
    EXPECT_TRUE(host->admits(99));
}

TEST_F(VisibleDirectories, PublicWithoutSharedDirectoriesSeesNothing) {
    ASSERT_TRUE(conn.exec("UPDATE watch_directories SET public_access = 0"));
    auto visibility = query_visible_directories(conn, ClientZone::Public, false);
    ASSERT_TRUE(visibility);
    // An empty set must not be read as "no restriction"; the separate flag keeps the two apart.
    EXPECT_FALSE(visibility->unrestricted);
    EXPECT_TRUE(visibility->ids.empty());
    EXPECT_FALSE(visibility->admits(1));
}

TEST_F(VisibleDirectories, HostMachineNeedsNoDatabaseAndOthersReportItsFailure) {
    ASSERT_TRUE(conn.exec("DROP TABLE watch_directories"));
    // Succeeds although the table is gone, so an unlocked host is answered before any query on it.
    EXPECT_TRUE(query_visible_directories(conn, ClientZone::Localhost, false));
    auto lan = query_visible_directories(conn, ClientZone::LocalNetwork, false);
    ASSERT_FALSE(lan);
    EXPECT_TRUE(lan.error().starts_with("Failed to query visible directories: ")) << lan.error();
}

TEST(ResolveLibrary, PrimaryByWordOrUuid) {
    testing::TempDir dir{"mirrowdale-resolve"};
    auto state = new_app_state(dir.path(), 0);
    ASSERT_TRUE(state) << state.error();
    auto primary = (*state)->libraries->primary();
    EXPECT_EQ(resolve_library(*state, "primary"), primary);
    EXPECT_EQ(resolve_library(*state, primary->uuid), primary);
    // The word is matched with its case, and a well-formed but unknown UUID gives a null pointer
    // rather than the primary library.
    EXPECT_EQ(resolve_library(*state, "Primary"), nullptr);
    EXPECT_EQ(resolve_library(*state, "00000000-0000-4000-8000-000000000000"), nullptr);
}

TEST_F(VisibleDirectories, ListingRoutesGetAnInternalError) {
    ASSERT_TRUE(conn.exec("DROP TABLE watch_directories"));
    auto public_zone = visible_directory_ids(conn, ClientZone::Public, false);
    ASSERT_FALSE(public_zone);
    // The same failure as from the plain query, now carried as an API error of the internal kind
    // with its message kept.
    EXPECT_EQ(public_zone.error().kind, util::ApiErrorKind::Internal);
    EXPECT_TRUE(public_zone.error().message.starts_with("Failed to query visible directories: "));
}

}  // namespace
}  // namespace mirrowdale::state
