#pragma once
// Records and settings written straight into the program's database by
// test fixtures, each committed at once.

#include <cstdint>
#include <string>

#include "app/record_insert.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "support/app_server.h"

// A value of one classification table (T: CustomerCategory, CustomerLevel
// or CustomerArea); returns its object id.
template <class T>
int32_t addClassification(AppServer& app, const std::string& id, const std::string& name)
{
    T record;
    record.id = id.c_str();
    record.name = name.c_str();
    oid_t oid = insertWithOid(record);
    app.database().commit();
    return int32_t(oid);
}

// The number of rows the lists show on a page.
void setListRows(AppServer& app, int rows);
