/*
 * Writes the rows-per-page setting into the first BasicSetup record, then commits.
 */
#include "support/direct_records.h"

void setListRows(AppServer& app, int rows)
{
    dbCursor<BasicSetup> c(dbCursorForUpdate);
    c.selectAll();
    c->row = int16_t(rows);
    c.update();
    app.database().commit();
}
