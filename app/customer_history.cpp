#include "app/customer_history.h"

#include <cstring>

#include "app/page_framework.h"
#include "app/record_names.h"
#include "engine286/cursor.h"
#include "engine286/query.h"

namespace {

// The separators of the stored field list: caption, old and new value of a
// field are separated by unitSeparator, fields by recordSeparator. Values
// never hold them (they are replaced by a space when recorded).
constexpr char unitSeparator = '\x1F';
constexpr char recordSeparator = '\x1E';

std::string text(const char* t) { return t != nullptr ? t : ""; }

// The values of a customer as the history shows them, in form order.
struct FieldValues {
    std::vector<std::string> captions;
    std::vector<std::string> values;
};

FieldValues valuesOf(const Customer& c, const BasicSettings& settings)
{
    FieldValues v;
    auto add = [&](const std::string& caption, std::string value) {
        v.captions.push_back(caption);
        v.values.push_back(std::move(value));
    };
    add("編號", text(c.id));
    add("負責員工", nameOf(c.createdBy));
    add(settings.customerCategory, nameOf(c.category));
    add(settings.customerLevel, nameOf(c.level));
    add(settings.customerArea, nameOf(c.area));
    add("公司名稱", text(c.name));
    add("聯絡人", text(c.person));
    add("聯絡電話", text(c.telephone));
    add("傳真", text(c.fax));
    add("電郵", text(c.email));
    add("網站", text(c.website));
    add("地址", text(c.address));
    add("客戶摘要", text(c.remark));
    return v;
}

void appendValue(std::string& out, const std::string& value)
{
    for (char ch : value) out += ch == unitSeparator || ch == recordSeparator ? ' ' : ch;
}

// The stored field list: every field whose value differs between the two
// (a missing side counts as empty).
std::string encodeChanges(const FieldValues* before, const FieldValues* after)
{
    const FieldValues& shape = after != nullptr ? *after : *before;
    std::string out;
    for (size_t i = 0; i < shape.captions.size(); i++) {
        const std::string& old = before != nullptr ? before->values[i] : std::string();
        const std::string& now = after != nullptr ? after->values[i] : std::string();
        if (old == now) continue;
        if (!out.empty()) out += recordSeparator;
        appendValue(out, shape.captions[i]);
        out += unitSeparator;
        appendValue(out, old);
        out += unitSeparator;
        appendValue(out, now);
    }
    return out;
}

const char* actionText(CustomerChangeAction action)
{
    switch (action) {
        case CustomerChangeAction::create: return "建立";
        case CustomerChangeAction::update: return "更改";
        case CustomerChangeAction::remove: return "刪除";
        case CustomerChangeAction::import: return "匯入";
    }
    return "";
}

// Earlier entries of a removed customer keep only its code and name.
void detachEntries(oid_t customer)
{
    dbReference<Customer> ref(customer);
    dbQuery byCustomer;
    byCustomer = "customer=", ref;
    dbCursor<CustomerChange> entries(dbCursorForUpdate);
    if (entries.select(byCustomer) == 0) return;
    do {
        entries->customer = dbReference<Customer>();
        entries.update();
    } while (entries.next() != nullptr);
}

}  // namespace

bool recordCustomerChange(CustomerChangeAction action, oid_t customer, const Customer* before, const Customer* after,
                          dbReference<Employee> employee)
{
    // Everything is read before anything is written: writing may move the
    // mapped file under the texts of a stored record.
    BasicSettings settings = basicSettings();
    FieldValues old, now;
    if (before != nullptr) old = valuesOf(*before, settings);
    if (after != nullptr) now = valuesOf(*after, settings);
    if (before == nullptr && after == nullptr) return false;
    std::string changes = encodeChanges(before != nullptr ? &old : nullptr, after != nullptr ? &now : nullptr);
    if (changes.empty() && action != CustomerChangeAction::create && action != CustomerChangeAction::remove)
        return false;
    const FieldValues& shown = after != nullptr ? now : old;
    std::string code = shown.values[0];
    std::string name = shown.values[5];
    std::string employeeName = nameOf(employee);

    if (action == CustomerChangeAction::remove) detachEntries(customer);
    CustomerChange entry;
    entry.customer = action == CustomerChangeAction::remove ? dbReference<Customer>() : dbReference<Customer>(customer);
    entry.customerId = code.c_str();
    entry.customerName = name.c_str();
    entry.employee = employee;
    entry.employeeName = employeeName.c_str();
    entry.date = dbDateTime::current();
    entry.action = actionText(action);
    entry.changes = changes.c_str();
    dbCursor<CustomerChange>::insert(entry);
    return true;
}

std::vector<CustomerFieldChange> changedFields(const CustomerChange& entry)
{
    std::vector<CustomerFieldChange> fields;
    const char* p = entry.changes != nullptr ? entry.changes : "";
    while (*p != '\0') {
        CustomerFieldChange field;
        std::string* parts[] = {&field.caption, &field.before, &field.after};
        for (std::string* part : parts) {
            size_t n = std::strcspn(p, "\x1E\x1F");
            part->assign(p, n);
            p += n;
            if (*p == unitSeparator) p++;
        }
        fields.push_back(std::move(field));
        if (*p == recordSeparator) p++;
    }
    return fields;
}
