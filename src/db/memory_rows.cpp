#include "db/memory_rows.hpp"

#include <sqlite3.h>

#include <string>
#include <type_traits>

namespace mirrowdale::db {
namespace {

// The tag under which a batch travels through SQLite; a pointer bound under another tag reads as
// no pointer at all.
constexpr const char* kPointerType = "mirrowdale.memory_rows";

constexpr int kSeqColumn = 0;
constexpr int kFirstValueColumn = 1;
constexpr int kBatchColumn = kFirstValueColumn + static_cast<int>(MemoryRows::kMaxColumns);

std::string table_declaration() {
    std::string sql = "CREATE TABLE x(seq INTEGER";
    for (std::size_t i = 0; i < MemoryRows::kMaxColumns; ++i) sql += ", c" + std::to_string(i);
    sql += ", batch HIDDEN)";
    return sql;
}

struct Cursor {
    sqlite3_vtab_cursor base{};  // first, so that SQLite's pointer is ours
    const MemoryRows* rows = nullptr;
    std::size_t at = 0;
};

int connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** table, char**) {
    static const std::string declaration = table_declaration();
    if (int rc = sqlite3_declare_vtab(db, declaration.c_str()); rc != SQLITE_OK) return rc;
    // Only the program's own statements may read it: not a trigger, not a view.
    sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
    *table = new (std::nothrow) sqlite3_vtab{};
    return *table ? SQLITE_OK : SQLITE_NOMEM;
}

int disconnect(sqlite3_vtab* table) {
    delete table;
    return SQLITE_OK;
}

// One plan: the batch given as the argument, read front to back.  A plan where the argument is not
// yet known is refused, so that SQLite never reads the function without it when it has one.
int best_index(sqlite3_vtab*, sqlite3_index_info* info) {
    int argument = -1;
    bool argument_unusable = false;
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& constraint = info->aConstraint[i];
        if (constraint.iColumn != kBatchColumn || constraint.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
        if (constraint.usable)
            argument = i;
        else
            argument_unusable = true;
    }
    if (argument < 0 && argument_unusable) return SQLITE_CONSTRAINT;
    if (argument >= 0) {
        info->aConstraintUsage[argument].argvIndex = 1;
        info->aConstraintUsage[argument].omit = 1;
        info->idxNum = 1;
    }
    // A batch is a few thousand rows; the figure only has to keep it the outer loop of a join.
    info->estimatedRows = 2000;
    info->estimatedCost = 2000.0;
    if (info->nOrderBy == 1 && !info->aOrderBy[0].desc &&
        (info->aOrderBy[0].iColumn == kSeqColumn || info->aOrderBy[0].iColumn == -1))
        info->orderByConsumed = 1;
    return SQLITE_OK;
}

int open_cursor(sqlite3_vtab*, sqlite3_vtab_cursor** cursor) {
    auto* made = new (std::nothrow) Cursor{};
    if (!made) return SQLITE_NOMEM;
    *cursor = &made->base;
    return SQLITE_OK;
}

int close_cursor(sqlite3_vtab_cursor* cursor) {
    delete reinterpret_cast<Cursor*>(cursor);
    return SQLITE_OK;
}

int filter(sqlite3_vtab_cursor* base, int plan, const char*, int argc, sqlite3_value** argv) {
    auto* cursor = reinterpret_cast<Cursor*>(base);
    cursor->rows =
        plan == 1 && argc >= 1 ? static_cast<const MemoryRows*>(sqlite3_value_pointer(argv[0], kPointerType)) : nullptr;
    cursor->at = 0;
    return SQLITE_OK;
}

int next_row(sqlite3_vtab_cursor* base) {
    ++reinterpret_cast<Cursor*>(base)->at;
    return SQLITE_OK;
}

int at_end(sqlite3_vtab_cursor* base) {
    const auto* cursor = reinterpret_cast<const Cursor*>(base);
    return !cursor->rows || cursor->at >= cursor->rows->size();
}

void result_value(sqlite3_context* context, const MemoryValue* value) {
    if (!value) return sqlite3_result_null(context);
    std::visit(
        [context](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                sqlite3_result_null(context);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                sqlite3_result_int64(context, v);
            else if constexpr (std::is_same_v<T, double>)
                sqlite3_result_double(context, v);
            else
                // The batch outlives the statement, so SQLite may refer to the text in place.  A
                // view without characters is still a text, never NULL.
                sqlite3_result_text64(context, v.data() ? v.data() : "", v.size(), SQLITE_STATIC, SQLITE_UTF8);
        },
        *value);
}

int column_value(sqlite3_vtab_cursor* base, sqlite3_context* context, int index) {
    const auto* cursor = reinterpret_cast<const Cursor*>(base);
    if (index == kSeqColumn)
        sqlite3_result_int64(context, static_cast<sqlite3_int64>(cursor->at));
    else if (index >= kFirstValueColumn && index < kBatchColumn)
        result_value(context, cursor->rows->value(cursor->at, static_cast<std::size_t>(index - kFirstValueColumn)));
    else
        sqlite3_result_null(context);
    return SQLITE_OK;
}

int row_id(sqlite3_vtab_cursor* base, sqlite3_int64* id) {
    *id = static_cast<sqlite3_int64>(reinterpret_cast<const Cursor*>(base)->at);
    return SQLITE_OK;
}

sqlite3_module make_module() {
    sqlite3_module module{};
    module.iVersion = 0;
    module.xCreate = nullptr;  // eponymous only
    module.xConnect = connect;
    module.xBestIndex = best_index;
    module.xDisconnect = disconnect;
    module.xDestroy = disconnect;
    module.xOpen = open_cursor;
    module.xClose = close_cursor;
    module.xFilter = filter;
    module.xNext = next_row;
    module.xEof = at_end;
    module.xColumn = column_value;
    module.xRowid = row_id;
    return module;
}

const sqlite3_module kModule = make_module();

}  // namespace

void MemoryRows::add(std::initializer_list<std::span<const MemoryValue>> parts) {
    rows_.push_back({static_cast<std::uint32_t>(parts_.size()), static_cast<std::uint32_t>(parts.size())});
    parts_.insert(parts_.end(), parts.begin(), parts.end());
}

void MemoryRows::reserve(std::size_t rows, std::size_t parts_per_row) {
    rows_.reserve(rows);
    parts_.reserve(rows * parts_per_row);
}

void MemoryRows::clear() {
    parts_.clear();
    rows_.clear();
}

const MemoryValue* MemoryRows::value(std::size_t row, std::size_t column) const {
    if (row >= rows_.size() || column >= kMaxColumns) return nullptr;
    const Row& r = rows_[row];
    for (std::uint32_t p = r.first_part; p < r.first_part + r.parts; ++p) {
        if (column < parts_[p].size()) return &parts_[p][column];
        column -= parts_[p].size();
    }
    return nullptr;
}

Result<void> register_memory_rows(Connection& connection) {
    const int rc = sqlite3_create_module_v2(connection.handle(), "memory_rows", &kModule, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(connection.handle())));
    return {};
}

Result<void> bind_memory_rows(Statement& statement, int index, const MemoryRows& rows) {
    // SQLite never writes through the pointer; the cast only fits its signature.
    const int rc =
        sqlite3_bind_pointer(statement.handle(), index, const_cast<MemoryRows*>(&rows), kPointerType, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errstr(rc)));
    return {};
}

}  // namespace mirrowdale::db
