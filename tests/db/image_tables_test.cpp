#include "db/image_tables.hpp"

#include <gtest/gtest.h>

#include "db/directory_db.hpp"
#include "db/library_schema.hpp"
#include "db/pool.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::db {
namespace {

using mirrowdale::testing::read_file;

// Every statement SQLite keeps for the database, in the order it was made, as `.schema` prints it.
std::string schema_text(Connection& db) {
    std::string out;
    auto s = db.prepare("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid").value();
    while (s.step().value_or(false)) out += s.column_string(0) + ";\n";
    return out;
}

std::string recorded(const char* name) {
    return read_file(std::filesystem::path(MIRROWDALE_TEST_DATA_DIR) / "schema" / name);
}

// The image tables are written once for both kinds of database, each with its own few differences;
// the texts SQLite keeps must stay as they were, since existing databases hold them.
TEST(ImageTablesTest, NewDatabasesKeepTheRecordedSchemaText) {
    testing::TempDir dir;
    testing::LogCapture log;
    {
        auto pool = open_library_pool(dir.path());
        ASSERT_TRUE(pool) << pool.error();
        auto conn = pool->get().value();
        ASSERT_TRUE(init_library_schema(*conn));
        EXPECT_EQ(schema_text(*conn), recorded("library.sql"));
    }
    auto cache = new_directory_db_cache(dir.path());
    auto pool = get_directory_db(cache, 3);
    ASSERT_TRUE(pool) << pool.error();
    auto conn = pool->get().value();
    EXPECT_EQ(schema_text(*conn), recorded("directory.sql"));
}

}  // namespace
}  // namespace mirrowdale::db
