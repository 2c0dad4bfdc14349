#pragma once
// A fixture with the web application over a freshly seeded database, and
// the first employee there (the administrator) at hand.

#include <gtest/gtest.h>

#include "app/tables.h"
#include "engine286/cursor.h"
#include "support/app_server.h"

class SeededDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dbCursor<Employee> e;
        ASSERT_NE(e.selectAll(), 0u);
        admin = dbReference<Employee>(e.getOid());
        app.database().commit();
    }
    AppServer app;
    dbReference<Employee> admin;
};
