#pragma once
// The change history of customers. Every page or import that stores,
// changes or removes a customer records it here, inside its own transaction,
// so that the entry is kept exactly when the change is:
//
//     recordCustomerChange(CustomerChangeAction::update, oid, cursor.get(), &posted, me);
//     cursor.update();
//
// Call it before storing an update or removing a customer (it reads `before`
// and writes rows of its own) and after inserting a new one.

#include <string>
#include <vector>

#include "app/tables.h"

enum class CustomerChangeAction {
    create,  // "建立": every field of the new customer
    update,  // "更改": only the fields that differ
    remove,  // "刪除": every field the customer had
    import   // "匯入": a new customer (before null) or the fields an import changed
};

// Records one entry for the customer `customer` written by `employee`.
// `before` is null for a new customer, `after` null for a removed one. An
// update or import that changes no field writes nothing and returns false.
// Removing a customer also clears the customer reference of its earlier
// entries: they keep its code and name, and no later record that happens to
// get its object id inherits them.
bool recordCustomerChange(CustomerChangeAction action, oid_t customer, const Customer* before, const Customer* after,
                          dbReference<Employee> employee);

// One changed field of an entry: its caption, the old and the new value
// (classifications and employees by name).
struct CustomerFieldChange {
    std::string caption;
    std::string before;
    std::string after;
};
std::vector<CustomerFieldChange> changedFields(const CustomerChange& entry);
