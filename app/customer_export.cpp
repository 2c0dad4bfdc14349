/*
 * Writes the customer file: a byte order mark, a header of captions, then one row per customer in
 * the given order. The classification and employee tables are each read into a name table once.
 * Every row then looks up names by oid instead of following references. Each row is a vector of
 * views that is filled and appended before the next customer is read.
 */
#include "app/customer_export.h"

#include <unordered_map>

#include "app/csv.h"
#include "app/customer_columns.h"
#include "app/tables.h"
#include "engine286/cursor.h"

namespace {

struct Names {
    std::string code;
    std::string name;
};
using NameTable = std::unordered_map<oid_t, Names>;

// The names (and codes) of every record of a table, by object id.
template <class T>
NameTable namesOf()
{
    NameTable names;
    dbCursor<T> cursor;
    // Missing code or name texts are stored as empty strings, so lookups never meet null.
    if (cursor.selectAll() != 0) do {
            names[cursor.getOid()] = {cursor->id != nullptr ? cursor->id : "", cursor->name != nullptr ? cursor->name : ""};
        } while (cursor.next() != nullptr);
    return names;
}

const Names& lookUp(const NameTable& table, oid_t oid)
{
    // Oids absent from the table, such as an empty reference, get this static empty entry; the
    // returned reference stays valid after the call.
    static const Names none;
    auto it = table.find(oid);
    return it != table.end() ? it->second : none;
}

std::string_view text(const char* s)
{
    return s != nullptr ? std::string_view(s) : std::string_view();
}

}  // namespace

std::string exportDate(int32_t stamp)
{
    // A stamp of -1 means no date. A failed conversion or formatting also gives an empty text.
    if (stamp == -1) return "";
    std::time_t seconds = stamp;
    std::tm parts;
    if (localtime_r(&seconds, &parts) == nullptr) return "";
    char out[32];
    if (std::strftime(out, sizeof out, "%Y/%m/%d %H:%M", &parts) == 0) return "";
    return out;
}

int32_t exportFileDay(std::time_t now)
{
    std::tm parts;
    if (localtime_r(&now, &parts) == nullptr) return 0;
    // tm_year counts from 1900 and tm_mon from 0, so adding them back gives an eight-digit number.
    // The function returns 0 if the local time cannot be computed.
    return (parts.tm_year + 1900) * 10000 + (parts.tm_mon + 1) * 100 + parts.tm_mday;
}

void appendCustomerCsv(std::string& out, const BasicSettings& settings, const std::vector<oid_t>& customers)
{
    out.append(csvByteOrderMark);
    std::vector<std::string> captions;
    for (int c = 0; c < customerColumnCount; c++) captions.push_back(customerColumnCaption(CustomerColumn(c), settings));
    appendCsvRow(out, std::vector<std::string_view>(captions.begin(), captions.end()));

    NameTable categories = namesOf<CustomerCategory>();
    NameTable levels = namesOf<CustomerLevel>();
    NameTable areas = namesOf<CustomerArea>();
    NameTable employees = namesOf<Employee>();
    dbCursor<Customer> cursor;
    // Each row's views point into the customer record, the name tables and the strings created and
    // changed. All of these stay alive until appendCsvRow has copied the row.
    std::vector<std::string_view> row(static_cast<size_t>(customerColumnCount));
    for (oid_t oid : customers) {
        const Customer* c = cursor.at(oid);
        // Employees are looked up twice: createdBy gives the responsible employee's code and name,
        // and modifiedBy gives only the last editor's name.
        const Names& responsible = lookUp(employees, c->createdBy.getOid());
        std::string created = exportDate(c->createDate.stamp);
        std::string changed = exportDate(c->lastUpdate.stamp);
        auto set = [&](CustomerColumn column, std::string_view value) { row[size_t(column)] = value; };
        set(CustomerColumn::id, text(c->id));
        set(CustomerColumn::name, text(c->name));
        set(CustomerColumn::person, text(c->person));
        set(CustomerColumn::telephone, text(c->telephone));
        set(CustomerColumn::fax, text(c->fax));
        set(CustomerColumn::email, text(c->email));
        set(CustomerColumn::website, text(c->website));
        set(CustomerColumn::address, text(c->address));
        set(CustomerColumn::remark, text(c->remark));
        set(CustomerColumn::category, lookUp(categories, c->category.getOid()).name);
        set(CustomerColumn::level, lookUp(levels, c->level.getOid()).name);
        set(CustomerColumn::area, lookUp(areas, c->area.getOid()).name);
        set(CustomerColumn::responsibleCode, responsible.code);
        set(CustomerColumn::responsible, responsible.name);
        set(CustomerColumn::createDate, created);
        set(CustomerColumn::lastUpdate, changed);
        set(CustomerColumn::modifiedBy, lookUp(employees, c->modifiedBy.getOid()).name);
        appendCsvRow(out, row);
    }
}
