#pragma once
// Inserting a record of a table that keeps its own object id in an `oid`
// field (the classifications, customers, employees and the like).

#include "engine286/cursor.h"

// Inserts the record and stores its own object id in its `oid` field (also
// in `record`); returns the id.
template <class T>
oid_t insertWithOid(T& record)
{
    record.oid = 0;
    oid_t oid = dbCursor<T>::insert(record);
    dbCursor<T> stored(dbCursorForUpdate);
    stored.at(oid);
    stored->oid = int32_t(oid);
    stored.update();
    record.oid = int32_t(oid);
    return oid;
}
