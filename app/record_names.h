#pragma once
// Looking up the record a stored reference names, safely: an id that is
// null, free, or a row of another table gives nothing.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/tables.h"
#include "engine286/cursor.h"
#include "engine286/reference.h"
#include "vorda/vorda_cursor.h"

// The record `ref` names among `rows` (a selection of the whole of T's
// table, in any order), whose current row moves to it; null when none.
template <class T>
const T* rowOf(vordaCursor<T>& rows, dbReference<T> ref)
{
    if (ref.isNull()) return nullptr;
    return rows.find(ref);
}

// Whether `ref` names a record of T's table.
template <class T>
bool exists(dbReference<T> ref)
{
    vordaCursor<T> rows;
    rows.selectAll();
    return rowOf(rows, ref) != nullptr;
}

// The `name` of the record `ref` names, or "" when there is none.
template <class T>
std::string nameOf(dbReference<T> ref)
{
    vordaCursor<T> rows;
    rows.selectAll();
    const T* record = rowOf(rows, ref);
    return record != nullptr && record->name != nullptr ? record->name : "";
}

// The code and name of customers, looked up for a list of rows that name
// them.
struct CustomerLabel {
    int32_t oid;
    std::string id;
    std::string name;
    dbReference<Employee> createdBy;
};

// The customers among `wanted` that exist, by object id: one pass over the
// table, however many rows name them (positioning a cursor on each would
// trust ids that may have become rows of another table); only those rows
// are read in full.
inline std::unordered_map<oid_t, CustomerLabel> customerLabels(const std::vector<oid_t>& wanted)
{
    std::unordered_map<oid_t, CustomerLabel> labels;
    std::unordered_set<oid_t> ids(wanted.begin(), wanted.end());
    ids.erase(0);
    if (ids.empty()) return labels;
    dbCursor<Customer> cursor;
    cursor.fetchOnMove = false;
    if (cursor.selectAll() == 0) return labels;
    do {
        if (ids.count(cursor.getOid()) == 0) continue;
        cursor.fetch();
        const Customer& c = *cursor.get();
        labels[cursor.getOid()] = {c.oid, c.id != nullptr ? c.id : "", c.name != nullptr ? c.name : "", c.createdBy};
    } while (cursor.next() != nullptr);
    return labels;
}
