/*
 * Compares a CSV file of customers against the records already stored, decides for each row
 * whether to add, update, skip or refuse it, and then carries those decisions out.
 * readImportSnapshot copies the classification values, employees and visible customers into plain
 * strings; planImport hands that snapshot to a Planner, which builds text indexes over it in
 * prepare, judges each data row through planRow, settle, readClasses and readResponsible, and
 * finally counts the actions. applyImport first creates the planned classification values, then
 * walks the plan rows in file order, inserting or updating customers and recording each change in
 * the customer history. Planning and applying both read cells through importedText, so they see
 * the same text.
 */
#include "app/customer_import.h"

#include <algorithm>
#include <unordered_map>

#include "app/customer_history.h"
#include "app/tables.h"
#include "engine286/cursor.h"

// ---------------------------------------------------------------- snapshot

namespace {

// A record's text fields may be null; the snapshot keeps them as "", so its strings and its
// equality test never meet a null.
std::string recordText(const char* s)
{
    return s != nullptr ? s : "";
}

template <class T>
std::vector<ImportSnapshot::Value> valuesOf()
{
    std::vector<ImportSnapshot::Value> values;
    dbCursor<T> cursor;
    // selectAll returns 0 for an empty table; otherwise the cursor already stands on the first
    // row, hence do/while with next().
    if (cursor.selectAll() != 0) do {
            values.push_back({cursor.getOid(), recordText(cursor->id), recordText(cursor->name)});
        } while (cursor.next() != nullptr);
    return values;
}

// Classification values in code order (codes compare as text), as the
// customer form offers them: its first one is the form's default.
void sortByCode(std::vector<ImportSnapshot::Value>& values)
{
    // Codes compare as std::string, so {"3","20","100"} sorts as "100","20","3"; stable_sort keeps
    // table order among equal codes.
    std::stable_sort(values.begin(), values.end(),
                     [](const ImportSnapshot::Value& a, const ImportSnapshot::Value& b) { return a.id < b.id; });
}

}  // namespace

ImportSnapshot readImportSnapshot(oid_t me, bool allCustomers)
{
    ImportSnapshot s;
    s.me = me;
    s.allCustomers = allCustomers;
    s.classes[0] = valuesOf<CustomerCategory>();
    s.classes[1] = valuesOf<CustomerLevel>();
    s.classes[2] = valuesOf<CustomerArea>();
    // After sorting, front() of each list is the default that readClasses gives an added row with
    // an empty cell.
    for (auto& values : s.classes) sortByCode(values);
    s.employees = valuesOf<Employee>();
    dbCursor<Customer> cursor;
    if (cursor.selectAll() != 0) do {
            // Without allCustomers only the employee's own customers (createdBy) are kept, so
            // settle only finds codes among those.
            if (allCustomers || cursor->createdBy.getOid() == me)
                s.customers.push_back({cursor.getOid(), recordText(cursor->id)});
        } while (cursor.next() != nullptr);
    return s;
}

// ---------------------------------------------------------------- planning

namespace {

constexpr CustomerColumn classColumns[3] = {CustomerColumn::category, CustomerColumn::level, CustomerColumn::area};
// Index::find returns this for a text that several records carry, and 0 for one that no record
// carries.
constexpr oid_t ambiguous = oid_t(-1);

// Finds records by a text; a text that several records carry finds
// `ambiguous`.
class Index {
public:
    void add(std::string_view key, oid_t oid)
    {
        // Empty texts are never indexed, so an empty cell never matches a record.
        if (key.empty()) return;
        auto [it, inserted] = map.emplace(key, oid);
        // A second record with the same text marks it ambiguous; adding the same oid again leaves
        // it as it is.
        if (!inserted && it->second != oid) it->second = ambiguous;
    }
    oid_t find(std::string_view key) const
    {
        auto it = map.find(key);
        return it != map.end() ? it->second : 0;
    }

private:
    // Keys are views of the snapshot's strings, so the snapshot must outlive the Index.
    std::unordered_map<std::string_view, oid_t> map;
};

// The code proposed for a new classification value after `greatest`: as
// the classification form proposes it (one above the greatest code read as
// a number, 100 for an empty table), or none.
std::string nextCode(const std::vector<ImportSnapshot::Value>& values, int64_t& counter)
{
    // A counter of 0 means not yet worked out: it is set on the first call for a classification,
    // then incremented once for each new value. Example: codes "105" and "110" give greatest
    // "110", so the calls return "111" and then "112"; an empty table gives "100" and then "101".
    if (counter == 0) {
        std::string greatest;
        for (const auto& v : values)
            if (v.id > greatest) greatest = v.id;
        counter = values.empty() ? 100 : atolText(greatest.c_str()) + 1;
        // If the greatest code reads as 0 or less, the counter becomes -1, and this call and every
        // later one return "".
        if (counter <= 1 && !values.empty()) counter = -1;
    }
    if (counter < 0) return "";
    return std::to_string(counter++);
}

// Single-use planner: holds references to its inputs and fills `plan`; run() must be called once,
// and prepare builds the indexes before any row is judged.
class Planner {
public:
    Planner(const CsvTable& table, const ImportOptions& options, const BasicSettings& settings,
            const ImportSnapshot& snapshot, ImportPlan& plan)
        : table(table), options(options), settings(settings), snapshot(snapshot), plan(plan)
    {
    }

    void run();

private:
    bool prepare();
    void planRow(uint32_t r);
    bool readClasses(ImportRow& row, bool adding);
    bool readResponsible(ImportRow& row, bool adding);
    void settle(ImportRow& row);
    std::string_view cell(const ImportRow& row, CustomerColumn column) const
    {
        // Trimmed view into the table's field; empty when the file has no such column.
        return trimBlanks(importedText(table, plan, row, column));
    }
    void refuse(ImportRow& row, std::string reason)
    {
        row.action = ImportAction::refuse;
        row.reason = std::move(reason);
    }

    const CsvTable& table;
    const ImportOptions& options;
    const BasicSettings& settings;
    const ImportSnapshot& snapshot;
    ImportPlan& plan;

    std::array<Index, 3> classByName, classByCode;
    // Maps the text of a missing classification value to its index in plan.created, so that many
    // rows naming it share one value.
    std::array<std::unordered_map<std::string, int>, 3> createdByName;
    std::array<int64_t, 3> codeCounter{};
    Index employeeByCode, employeeByName;
    Index customerByCode;
    std::unordered_map<std::string_view, int> addedInFile;  // code -> row of the plan
    // Every data row must have this many fields, or planRow refuses it.
    uint32_t headerFields = 0;
};

void Planner::run()
{
    if (!prepare()) return;
    // Row 0 is the header.
    for (uint32_t r = 1; r < table.rows.size(); r++) planRow(r);
    // Blank lines never got an ImportRow, so they are in none of the four counts.
    for (const ImportRow& row : plan.rows) {
        switch (row.action) {
        case ImportAction::add: plan.added++; break;
        case ImportAction::update: plan.updated++; break;
        case ImportAction::skip: plan.skipped++; break;
        case ImportAction::refuse: plan.refused++; break;
        }
    }
}

bool Planner::prepare()
{
    // planImport has already turned away an empty table, so row 0 exists.
    const CsvRow& header = table.rows.at(0);
    headerFields = header.fieldsSeen;
    if (header.fieldsSeen > CsvTable::maxFields) {
        plan.error = "標題行的欄位太多 (最多 " + std::to_string(CsvTable::maxFields) + " 個).";
        return false;
    }
    if (options.mapping.empty()) {
        std::vector<std::string_view> names;
        for (uint32_t i = 0; i < header.count; i++) names.push_back(table.field(header, i));
        plan.mapping = mapHeader(names, settings);
    } else {
        plan.mapping = options.mapping;
    }
    // Columns beyond the mapping become ignored, and mapping entries beyond the header are
    // dropped.
    plan.mapping.resize(header.count, ignoredColumn);
    plan.columnAt.fill(-1);
    bool any = false;
    for (size_t i = 0; i < plan.mapping.size(); i++) {
        int c = plan.mapping[i];
        // An out-of-range target, or one already taken by an earlier column, is ignored. Example:
        // mapping {name, name} keeps column 0 for the name and ignores column 1.
        if (c < 0 || c >= customerColumnCount || plan.columnAt[size_t(c)] != -1) {
            plan.mapping[i] = ignoredColumn;
            continue;
        }
        plan.columnAt[size_t(c)] = int(i);
        // At least one column must feed customer data, or the file is refused as a whole.
        any = any || isImportedColumn(CustomerColumn(c));
    }
    if (!any) {
        plan.error = "沒有一欄對應到客戶資料的欄位, 請在下面選擇每一欄的欄位.";
        return false;
    }
    size_t dataRows = 0;
    for (size_t r = 1; r < table.rows.size(); r++)
        if (!table.isBlank(table.rows[r])) dataRows++;
    if (dataRows == 0) {
        plan.error = "檔案只有標題行, 沒有客戶資料.";
        return false;
    }

    // Indexes are built only once the file has passed the checks above.
    for (int k = 0; k < 3; k++) {
        for (const auto& v : snapshot.classes[size_t(k)]) {
            classByName[size_t(k)].add(v.name, v.oid);
            classByCode[size_t(k)].add(v.id, v.oid);
        }
    }
    for (const auto& e : snapshot.employees) {
        employeeByCode.add(e.id, e.oid);
        employeeByName.add(e.name, e.oid);
    }
    for (const auto& c : snapshot.customers) customerByCode.add(c.id, c.oid);
    return true;
}

bool Planner::readClasses(ImportRow& row, bool adding)
{
    for (int k = 0; k < 3; k++) {
        const auto& values = snapshot.classes[size_t(k)];
        std::string caption = customerColumnCaption(classColumns[k], settings);
        std::string_view v = cell(row, classColumns[k]);
        if (v.empty()) {
            // classes[k] stays 0 here, so fill leaves the stored value alone.
            if (!adding) continue;  // the stored value stays
            // The customer form's default: the first value in code order.
            if (values.empty()) {
                refuse(row, "沒有" + caption + "可以選擇.");
                return false;
            }
            row.classes[size_t(k)] = values.front().oid;
            continue;
        }
        // The name is tried before the code; an ambiguous name is refused even if the text is also
        // a unique code.
        oid_t oid = classByName[size_t(k)].find(v);
        if (oid == 0) oid = classByCode[size_t(k)].find(v);
        if (oid == ambiguous) {
            refuse(row, caption + "「" + std::string(v) + "」不只一個.");
            return false;
        }
        if (oid != 0) {
            row.classes[size_t(k)] = oid;
            continue;
        }
        if (!options.createMissing) {
            refuse(row, "找不到" + caption + "「" + std::string(v) + "」.");
            return false;
        }
        auto& created = createdByName[size_t(k)];
        // Each distinct cell text is planned once; createdValue then points to its index in
        // plan.created.
        auto [it, inserted] = created.emplace(std::string(v), int(plan.created[size_t(k)].size()));
        if (inserted)
            plan.created[size_t(k)].push_back({0, nextCode(values, codeCounter[size_t(k)]), std::string(v)});
        row.createdValue[size_t(k)] = it->second;
    }
    return true;
}

bool Planner::readResponsible(ImportRow& row, bool adding)
{
    std::string_view code = cell(row, CustomerColumn::responsibleCode);
    std::string_view name = cell(row, CustomerColumn::responsible);
    oid_t oid = 0;
    // A code takes precedence over a name; an ambiguous code is reported as not found.
    if (!code.empty()) {
        oid = employeeByCode.find(code);
        if (oid == 0 || oid == ambiguous) {
            refuse(row, "找不到負責員工編號「" + std::string(code) + "」.");
            return false;
        }
    } else if (!name.empty()) {
        oid = employeeByName.find(name);
        if (oid == 0) {
            refuse(row, "找不到負責員工「" + std::string(name) + "」.");
            return false;
        }
        if (oid == ambiguous) {
            refuse(row, "有多個員工名為「" + std::string(name) + "」, 請填上負責員工編號.");
            return false;
        }
    } else if (adding) {
        // An added row with neither column is given to the importing employee; an update leaves 0,
        // which keeps the stored employee.
        oid = snapshot.me;
    }
    // Without allCustomers, only the importing employee may be named as responsible.
    if (oid != 0 && oid != snapshot.me && !snapshot.allCustomers) {
        refuse(row, "你沒有權限匯入其他員工負責的客戶.");
        return false;
    }
    row.responsible = oid;
    return true;
}

void Planner::planRow(uint32_t r)
{
    const CsvRow& csv = table.rows[r];
    if (table.isBlank(csv)) return;  // blank lines are not rows
    ImportRow row;
    row.line = csv.line;
    row.row = r;
    // The row is pushed before the checks, so refused rows still appear in the plan with their
    // line.
    plan.rows.push_back(row);
    // The reference stays valid because nothing more is pushed until the next planRow; settle
    // takes plan.rows.size() - 1 as this row's index.
    ImportRow& planned = plan.rows.back();
    if (csv.malformed) {
        refuse(planned, "引號後面還有其他字元.");
        return;
    }
    if (csv.fieldsSeen != headerFields) {
        refuse(planned, "有 " + std::to_string(csv.fieldsSeen) + " 個欄位, 標題行有 " +
                            std::to_string(headerFields) + " 個.");
        return;
    }
    for (uint32_t i = 0; i < csv.count; i++) {
        // The length is checked on the raw field, before the apostrophe guard is taken off.
        if (table.field(csv, i).size() > maxImportedFieldLength) {
            refuse(planned, "第 " + std::to_string(i + 1) + " 欄太長 (最多 " + std::to_string(maxImportedFieldLength) +
                                " 個位元組).");
            return;
        }
    }
    settle(planned);
}

// Decides between adding, updating and skipping by the customer code.
void Planner::settle(ImportRow& row)
{
    std::string_view code = importedText(table, plan, row, CustomerColumn::id);
    oid_t existing = code.empty() ? 0 : customerByCode.find(code);
    auto earlier = code.empty() ? addedInFile.end() : addedInFile.find(code);
    // A code counts as a duplicate if a visible customer has it or an earlier row of this file
    // adds it.
    bool duplicate = existing != 0 || earlier != addedInFile.end();
    // With DuplicateRule::update, a duplicate becomes an update; with add, it becomes another new
    // customer carrying the same code.
    bool adding = !duplicate || options.duplicates == DuplicateRule::add;
    if (duplicate && options.duplicates == DuplicateRule::skip) {
        row.action = ImportAction::skip;
        row.reason = "編號「" + std::string(code) + "」已存在.";
        return;
    }
    // An ambiguous code matters only for an update, which needs a single target.
    if (!adding && existing == ambiguous) {
        refuse(row, "有多個客戶使用編號「" + std::string(code) + "」, 不知道要更新哪一個.");
        return;
    }
    if (!readClasses(row, adding) || !readResponsible(row, adding)) return;
    if (adding) {
        row.action = ImportAction::add;
        // Only the first add of a code is remembered, so later rows with that code under the
        // update rule change that first row's new customer.
        if (!code.empty() && earlier == addedInFile.end() && existing == 0)
            addedInFile.emplace(code, int(plan.rows.size() - 1));
        return;
    }
    row.action = ImportAction::update;
    // A stored customer takes precedence over an earlier add in the file.
    if (existing != 0)
        row.target = existing;
    else
        row.targetRow = earlier->second;
}

}  // namespace

std::string_view importedText(const CsvTable& table, const ImportPlan& plan, const ImportRow& row, CustomerColumn column)
{
    int at = plan.columnAt[size_t(column)];
    // Points at a literal "", so .data() is still a terminated C string when fill stores it.
    if (at < 0) return std::string_view("", 0);
    return csvWithoutFormulaGuard(table.field(table.rows[row.row], uint32_t(at)));
}

ImportPlan planImport(const CsvTable& table, const ImportOptions& options, const BasicSettings& settings,
                      const ImportSnapshot& snapshot)
{
    ImportPlan plan;
    // Checked here because Planner::prepare reads row 0.
    if (table.rows.empty()) {
        plan.error = "檔案是空的.";
        return plan;
    }
    Planner(table, options, settings, snapshot, plan).run();
    return plan;
}

// ---------------------------------------------------------------- carrying out

namespace {

// Inserts in plan order, so the returned oids line up with ImportRow::createdValue indexes.
template <class T>
std::vector<oid_t> createValues(const std::vector<ImportSnapshot::Value>& values)
{
    std::vector<oid_t> oids;
    for (const auto& v : values) {
        T record;
        record.id = v.id.c_str();
        record.name = v.name.c_str();
        oids.push_back(insertWithOid(record));
    }
    return oids;
}

constexpr CustomerColumn textColumns[] = {CustomerColumn::id,      CustomerColumn::name,    CustomerColumn::person,
                                          CustomerColumn::telephone, CustomerColumn::fax,   CustomerColumn::email,
                                          CustomerColumn::website, CustomerColumn::address, CustomerColumn::remark};

// Returns a reference to the pointer field so fill can assign it; only textColumns are ever
// passed, and remark is the last of them.
const char*& textField(Customer& c, CustomerColumn column)
{
    switch (column) {
    case CustomerColumn::id: return c.id;
    case CustomerColumn::name: return c.name;
    case CustomerColumn::person: return c.person;
    case CustomerColumn::telephone: return c.telephone;
    case CustomerColumn::fax: return c.fax;
    case CustomerColumn::email: return c.email;
    case CustomerColumn::website: return c.website;
    case CustomerColumn::address: return c.address;
    default: return c.remark;
    }
}

// Puts the row's values into a customer: the texts of the columns the file
// has (an add fills the others with ""), the classifications and the
// responsible employee the plan found.
void fill(Customer& c, const CsvTable& table, const ImportPlan& plan, const ImportRow& row,
          const std::array<std::vector<oid_t>, 3>& createdOids, bool adding)
{
    // The stored pointers point into the table's text, so the table must outlive the insert or
    // update.
    for (CustomerColumn column : textColumns) {
        if (plan.columnAt[size_t(column)] >= 0)
            textField(c, column) = importedText(table, plan, row, column).data();
        else if (adding)
            textField(c, column) = "";
    }
    std::array<oid_t, 3> classes = row.classes;
    for (size_t k = 0; k < 3; k++)
        if (row.createdValue[k] >= 0) classes[k] = createdOids[k][size_t(row.createdValue[k])];
    // 0 keeps the field as it is; an added row always has a value, either found, the default or
    // created.
    if (classes[0] != 0) c.category = dbReference<CustomerCategory>(classes[0]);
    if (classes[1] != 0) c.level = dbReference<CustomerLevel>(classes[1]);
    if (classes[2] != 0) c.area = dbReference<CustomerArea>(classes[2]);
    if (row.responsible != 0) c.createdBy = dbReference<Employee>(row.responsible);
}

}  // namespace

void applyImport(const CsvTable& table, const ImportPlan& plan, const ImportSnapshot& snapshot)
{
    // The new values are created before any customer, so fill can refer to their oids.
    std::array<std::vector<oid_t>, 3> createdOids = {createValues<CustomerCategory>(plan.created[0]),
                                                     createValues<CustomerLevel>(plan.created[1]),
                                                     createValues<CustomerArea>(plan.created[2])};
    dbDateTime now = dbDateTime::current();
    dbReference<Employee> me(snapshot.me);
    // Maps a plan row index to the oid its add produced; a targetRow always names an earlier row,
    // so its entry is already set when read.
    std::vector<oid_t> added(plan.rows.size(), 0);
    for (size_t i = 0; i < plan.rows.size(); i++) {
        const ImportRow& row = plan.rows[i];
        if (row.action == ImportAction::add) {
            Customer c;
            fill(c, table, plan, row, createdOids, true);
            c.createDate = c.lastUpdate = now;
            c.modifiedBy = me;
            added[i] = insertWithOid(c);
            // Recorded after the insert, with before null, marking a new customer.
            recordCustomerChange(CustomerChangeAction::import, added[i], nullptr, &c, me);
        } else if (row.action == ImportAction::update) {
            oid_t target = row.target != 0 ? row.target : added[size_t(row.targetRow)];
            dbCursor<Customer> cursor(dbCursorForUpdate);
            // Works on a copy, so that the history can compare the stored record (cursor.get())
            // with the changed one before it is written back.
            Customer changed = *cursor.at(target);
            fill(changed, table, plan, row, createdOids, false);
            changed.modifiedBy = me;
            changed.lastUpdate = now;
            // The version wraps through uint8_t: 127 becomes 128, stored as -128.
            changed.version = int8_t(uint8_t(changed.version) + 1);
            recordCustomerChange(CustomerChangeAction::import, target, cursor.get(), &changed, me);
            *cursor.get() = changed;
            cursor.update();
        }
    }
}
