/*
 * Registers the application's eleven tables with the engine and describes each table's stored
 * fields, their names and which of them carry an index. Every describeFields builds its descriptor
 * with a dbFields<T>().field(...) chain. The order of the calls follows the stored layout rather
 * than the struct's member order: Customer declares address third but describes it last. The three
 * customer classifications share one template because their fields are identical.
 * linkApplicationTables has an empty body; calling it only brings this file, and so its
 * registrations, into the program.
 */
#include "app/tables.h"

// Each macro registers a struct under the quoted text, which is the table's name in the database.
DB_TABLE(ServerSetup, "ServerSetup")
DB_TABLE(BasicSetup, "BasicSetup")
DB_TABLE(Employee, "Employee")
DB_TABLE(LoginSession, "LoginSession")
DB_TABLE(CustomerCategory, "CustomerCategory")
DB_TABLE(CustomerLevel, "CustomerLevel")
DB_TABLE(CustomerArea, "CustomerArea")
DB_TABLE(Customer, "Customer")
DB_TABLE(BackupRecord, "BackupRecord")
DB_TABLE(CustomerNote, "CustomerNote")
DB_TABLE(CustomerChange, "CustomerChange")

void linkApplicationTables() {}

// Describes the single server-settings record: the listening port and whether the server starts
// automatically.
dbFieldDescriptor* ServerSetup::describeFields()
{
    return dbFields<ServerSetup>()
        .field("port", &ServerSetup::port)
        .field("autoStart", &ServerSetup::autoStart);
}

dbFieldDescriptor* BasicSetup::describeFields()
{
    return dbFields<BasicSetup>()
        .field("row", &BasicSetup::row)
        .field("customerCategory", &BasicSetup::customerCategory)
        .field("customerLevel", &BasicSetup::customerLevel)
        .field("customerArea", &BasicSetup::customerArea)
        .field("version", &BasicSetup::version);
}

// The `oid` field described here is the one findSession queries with "oid=", so session lookups
// depend on it holding the record's own id.
dbFieldDescriptor* Employee::describeFields()
{
    return dbFields<Employee>()
        .field("oid", &Employee::oid)
        .field("id", &Employee::id)
        .field("password", &Employee::password)
        .field("name", &Employee::name)
        .field("hkid", &Employee::hkid)
        .field("tel", &Employee::tel)
        .field("email", &Employee::email)
        .field("remark", &Employee::remark)
        .field("permission", &Employee::permission)
        .field("version", &Employee::version);
}

// findSession matches the `session` number and parses `ip` as address-tab-code. No field here
// carries an index flag.
dbFieldDescriptor* LoginSession::describeFields()
{
    return dbFields<LoginSession>()
        .field("ip", &LoginSession::ip)
        .field("employee", &LoginSession::employee)
        .field("session", &LoginSession::session);
}

// Works for any T that has name, id, oid and version members, and describes them in that order.
template <class T>
dbFieldDescriptor* describeClassification()
{
    return dbFields<T>().field("name", &T::name).field("id", &T::id).field("oid", &T::oid).field("version", &T::version);
}

// The three classification tables differ only in type, so each one delegates to the shared
// template.
dbFieldDescriptor* CustomerCategory::describeFields() { return describeClassification<CustomerCategory>(); }
dbFieldDescriptor* CustomerLevel::describeFields() { return describeClassification<CustomerLevel>(); }
dbFieldDescriptor* CustomerArea::describeFields() { return describeClassification<CustomerArea>(); }

// Categories, levels, areas and the creating and modifying employees are stored as references, not
// as copied text.
dbFieldDescriptor* Customer::describeFields()
{
    // The address is described last: its stored place is after modifiedBy.
    return dbFields<Customer>()
        .field("id", &Customer::id)
        .field("name", &Customer::name)
        .field("person", &Customer::person)
        .field("telephone", &Customer::telephone)
        .field("fax", &Customer::fax)
        .field("email", &Customer::email)
        .field("website", &Customer::website)
        .field("remark", &Customer::remark)
        .field("category", &Customer::category)
        .field("lastUpdate", &Customer::lastUpdate)
        .field("oid", &Customer::oid)
        .field("version", &Customer::version)
        .field("level", &Customer::level)
        .field("area", &Customer::area)
        .field("createDate", &Customer::createDate)
        .field("createdBy", &Customer::createdBy)
        .field("modifiedBy", &Customer::modifiedBy)
        .field("address", &Customer::address);
}

// Describes the single backup record: the schedule flags, counters, the two paths and whether each
// path is used.
dbFieldDescriptor* BackupRecord::describeFields()
{
    return dbFields<BackupRecord>()
        .field("lastBackupDate", &BackupRecord::lastBackupDate)
        .field("everytime", &BackupRecord::everytime)
        .field("everyday", &BackupRecord::everyday)
        .field("lastBackup", &BackupRecord::lastBackup)
        .field("totalBackup", &BackupRecord::totalBackup)
        .field("path", &BackupRecord::path)
        .field("path2", &BackupRecord::path2)
        .field("backupPath", &BackupRecord::backupPath)
        .field("backupPath2", &BackupRecord::backupPath2);
}

// The pages look notes up by customer and by writer, and open follow-ups by
// their day; history entries by customer, by employee and by period.
dbFieldDescriptor* CustomerNote::describeFields()
{
    // Hashed gives customer and employee a hash index for equality lookups. Indexed gives followUp
    // an ordered T-tree index, which the day-based follow-up lookup can range over.
    return dbFields<CustomerNote>()
        .field("customer", &CustomerNote::customer, dbField::Hashed)
        .field("employee", &CustomerNote::employee, dbField::Hashed)
        .field("date", &CustomerNote::date)
        .field("kind", &CustomerNote::kind)
        .field("text", &CustomerNote::text)
        .field("followUp", &CustomerNote::followUp, dbField::Indexed)
        .field("done", &CustomerNote::done);
}

dbFieldDescriptor* CustomerChange::describeFields()
{
    // The date carries an ordered index so entries for a period can be selected by range. The
    // customer code and name are plain text with no index.
    return dbFields<CustomerChange>()
        .field("customer", &CustomerChange::customer, dbField::Hashed)
        .field("customerId", &CustomerChange::customerId)
        .field("customerName", &CustomerChange::customerName)
        .field("employee", &CustomerChange::employee, dbField::Hashed)
        .field("employeeName", &CustomerChange::employeeName)
        .field("date", &CustomerChange::date, dbField::Indexed)
        .field("action", &CustomerChange::action)
        .field("changes", &CustomerChange::changes);
}
