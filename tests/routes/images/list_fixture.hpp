/*
 * Opens a real library in a temporary folder and fills it by plain SQL, so a test can store values
 * the normal import path might not produce. Statements take one of two ways: library_exec writes
 * to the library's own database, directory_exec to that of one watched directory, and the add and
 * tag helpers build their text and hand it to one of them. Tag names live in the library while the
 * links live in the directory, joined by number alone. The helpers report errors through fatal
 * GoogleTest checks, which end the helper but not the test that called it.
 */
#pragma once
// Small hand-made libraries for the image list tests: a library folder with tags and watched
// directories, and rows written straight into directory databases column by column.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/library.hpp"
#include "db/registry.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::testing {

class ListFixture {
public:
    // Errors are thrown here because GoogleTest's fatal checks return from the function, which a
    // constructor does not allow.
    explicit ListFixture(std::string name = "Primary") {
        auto opened = db::open_library(dir_.path(), std::move(name));
        if (!opened) throw std::runtime_error(opened.error());
        library_ = std::make_shared<db::Library>(std::move(*opened));
    }

    // The reference lives as long as the fixture, whereas ref() shares ownership and can keep the
    // library open longer.
    const db::Library& library() const { return *library_; }
    std::shared_ptr<const db::Library> ref() const { return library_; }
    const std::filesystem::path& root() const { return dir_.path(); }

    // Forgets every open directory database, so the next use opens and migrates it anew.
    void reopen_directories() { library_->directory_dbs = db::new_directory_db_cache(library_->root); }

    void library_exec(const std::string& sql) {
        auto c = library_->pool.get();
        ASSERT_TRUE(c) << c.error();
        auto r = c->get().exec(sql);
        ASSERT_TRUE(r) << r.error() << " in " << sql;
    }

    // The extra texts are pasted straight after the last column and value, so each must start with
    // a comma.
    void add_directory(std::int64_t id, std::string extra_columns = "", std::string extra_values = "") {
        library_exec(fmt::format("INSERT INTO watch_directories (id, path, name{}) VALUES ({}, '/media/d{}', 'Dir {}'{})",
                                 extra_columns, id, id, id, extra_values));
        (void)library_->directory_dbs.get(id);
    }

    void add_tag(std::int64_t id, const std::string& name, const std::string& category = "general") {
        library_exec(fmt::format("INSERT INTO tags (id, name, category) VALUES ({}, '{}', '{}')", id, name, category));
    }

    void directory_exec(std::int64_t directory, const std::string& sql) {
        auto pool = library_->directory_dbs.get(directory);
        ASSERT_TRUE(pool) << pool.error();
        auto c = pool->get();
        ASSERT_TRUE(c) << c.error();
        auto r = c->get().exec(sql);
        ASSERT_TRUE(r) << r.error() << " in " << sql;
    }

    // An image with the given columns (SQL literals) and one available file "<path>.<ext>".
    void add_image(std::int64_t directory, std::int64_t id, const nlohmann::json& columns, std::string ext = "png") {
        // File name and hash are derived from the id, so they differ between the images of a
        // directory.
        std::string names = "id, filename, file_hash", values = fmt::format("{}, 'f{}.{}', 'hash{}'", id, id, ext, id);
        for (auto it = columns.begin(); it != columns.end(); ++it) {
            names += ", " + it.key();
            values += ", " + literal(it.value());
        }
        directory_exec(directory, fmt::format("INSERT INTO images ({}) VALUES ({})", names, values));
        // The path says `img` where the filename column says `f`: image 150 in directory 1 is
        // /media/d1/img150.png, and file name filters match that path.
        add_file(directory, id, fmt::format("/media/d{}/img{}.{}", directory, id, ext), ext);
    }

    void add_file(std::int64_t directory, std::int64_t image, const std::string& path, const std::string& ext,
                  const std::string& status = "available", bool discarded = false) {
        directory_exec(directory, fmt::format("INSERT INTO image_files (image_id, original_path, file_extension, file_status, "
                                              "curation_discarded_at) VALUES ({}, '{}', '{}', '{}', {})",
                                              image, path, ext, status, discarded ? "'2026-01-01 00:00:00'" : "NULL"));
    }

    void tag_image(std::int64_t directory, std::int64_t image, std::int64_t tag) {
        directory_exec(directory, fmt::format("INSERT INTO image_tags (image_id, tag_id) VALUES ({}, {})", image, tag));
    }

    // Strings are quoted with inner apostrophes doubled, so it's becomes 'it''s'. Booleans become
    // 1 or 0, and numbers keep their JSON form.
    static std::string literal(const nlohmann::json& v) {
        if (v.is_null()) return "NULL";
        if (v.is_string()) {
            std::string out = "'";
            for (char c : v.get<std::string>()) out += c == '\'' ? std::string("''") : std::string(1, c);
            return out + "'";
        }
        if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
        return v.dump();
    }

private:
    // Members are destroyed in reverse order, so the fixture lets go of the library before the
    // folder under it.
    TempDir dir_{"mirrowdale-list"};
    std::shared_ptr<db::Library> library_;
};

}  // namespace mirrowdale::testing
