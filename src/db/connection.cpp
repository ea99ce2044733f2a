#include "db/connection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "db/content_memo.hpp"
#include "util/try.hpp"

namespace mirrowdale::db {

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::check(int rc) const {
    if (rc == SQLITE_OK) return {};
    return std::unexpected(std::string(sqlite3_errmsg(sqlite3_db_handle(stmt_))));
}

Result<void> Statement::bind(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, double value) {
    return check(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind(int index, std::string_view text) {
    // A null data pointer would bind NULL; an empty text must stay an empty text.
    const char* data = text.data() ? text.data() : "";
    return check(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, std::span<const std::byte> blob) {
    if (blob.empty()) return check(sqlite3_bind_zeroblob(stmt_, index, 0));
    return check(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

Result<void> Statement::bind_null(std::string_view name) {
    TRY(index, parameter_index(name));
    return bind_null(index);
}

Result<int> Statement::parameter_index(std::string_view name) const {
    std::string z(name);
    int index = sqlite3_bind_parameter_index(stmt_, z.c_str());
    if (index == 0) return std::unexpected("no such parameter: " + z);
    return index;
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(std::string(sqlite3_errmsg(sqlite3_db_handle(stmt_))));
}

Result<void> Statement::run() {
    for (;;) {
        TRY(row, step());
        if (!row) return {};
    }
}

void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name ? std::string_view(name) : std::string_view();
}

bool Statement::column_is_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::optional<std::int64_t> Statement::column_optional_int64(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return column_int64(index);
}

std::optional<double> Statement::column_optional_double(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return column_double(index);
}

std::optional<std::string> Statement::column_optional_text(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return column_string(index);
}

std::string_view Statement::column_text(int index) const {
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (!text) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::span<const std::byte> Statement::column_blob(int index) const {
    auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, index));
    if (!data) return {};
    return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

// ---- Connection ----

namespace {

// SQLite keeps memory statistics by default, under one process-wide mutex taken on every
// allocation and release: with connections busy on several threads it becomes the most
// contended lock of the process. Nothing here reads those statistics. The setting only takes
// before SQLite initialises itself, so it is made before the first open (and is refused,
// harmlessly, when something else in the process initialised SQLite first).
void configure_sqlite_once() {
    static const bool configured = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
    (void)configured;
}

// The databases hold the library's names, tags and accounts: a file SQLite is about to create is
// made first, empty and readable by the owner alone, as the settings and the signing secret are.
// SQLite gives the journal, WAL and shared-memory files the database file's own mode.  A file
// that exists already keeps its mode.
void create_private_file(const std::filesystem::path& file, int flags) {
    if ((flags & SQLITE_OPEN_CREATE) == 0 || (flags & SQLITE_OPEN_MEMORY) != 0) return;
    const std::string& name = file.native();
    // A "file:" name is a URI only SQLite reads; the rest are paths (":memory:" none at all).
    if (name.empty() || name == ":memory:" || ((flags & SQLITE_OPEN_URI) != 0 && name.starts_with("file:"))) return;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& file, int flags) {
    configure_sqlite_once();
    create_private_file(file, flags);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite hands back a handle even on most failures; it carries the message.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return std::unexpected(message);
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)), uses_(other.uses_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        uses_ = other.uses_;
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    cache_.clear();  // statements first, so the handle really closes
    if (db_) detail::content_memo_closing(db_);
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

Result<void> Connection::exec(std::string_view sql) {
    // Walk the batch ourselves: sqlite3_exec needs a NUL-terminated copy and a callback per row.
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    while (tail < end) {
        sqlite3_stmt* raw = nullptr;
        const char* next = nullptr;
        int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
        if (rc != SQLITE_OK) return std::unexpected(error_message());
        tail = next;
        if (!raw) continue;  // whitespace or a comment
        Statement statement(raw);
        if (auto done = statement.run(); !done) return done;
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_message());
    if (!raw) return std::unexpected(std::string("empty statement"));
    return Statement(raw);
}

void Connection::reset_cached() {
    for (auto& [sql, kept] : cache_) kept.statement->reset();
}

void Connection::trim_cached(std::size_t keep) {
    if (cache_.size() <= keep) return;
    // The last use that stays: the keep-th largest.
    std::vector<std::uint64_t> uses;
    uses.reserve(cache_.size());
    for (const auto& [sql, kept] : cache_) uses.push_back(kept.last_use);
    const auto cut = uses.end() - static_cast<std::ptrdiff_t>(keep);
    std::nth_element(uses.begin(), cut, uses.end());
    const std::uint64_t oldest_kept = keep == 0 ? UINT64_MAX : *cut;
    std::erase_if(cache_, [oldest_kept](const auto& entry) { return entry.second.last_use < oldest_kept; });
}

Result<Statement*> Connection::cached(std::string_view sql) {
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) {
        it->second.last_use = ++uses_;
        it->second.statement->reset();
        it->second.statement->clear_bindings();
        return it->second.statement.get();
    }
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &raw, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_message());
    if (!raw) return std::unexpected(std::string("empty statement"));
    auto [it, _] = cache_.emplace(std::move(key), Kept{std::unique_ptr<Statement>(new Statement(raw)), ++uses_});
    return it->second.statement.get();
}

Result<std::int64_t> Connection::query_int64(std::string_view sql) {
    TRY(statement, prepare(sql));
    TRY(row, statement.step());
    if (!row) return std::unexpected(std::string("query returned no rows"));
    return statement.column_int64(0);
}

Result<std::string> Connection::query_text(std::string_view sql) {
    TRY(statement, prepare(sql));
    TRY(row, statement.step());
    if (!row) return std::unexpected(std::string("query returned no rows"));
    return statement.column_string(0);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
int Connection::error_code() const { return sqlite3_extended_errcode(db_); }
std::string Connection::error_message() const { return sqlite3_errmsg(db_); }
bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

}  // namespace mirrowdale::db
