#pragma once
// The folded texts of every customer, kept in memory so that the list can
// find a customer by any part of its texts, and the add and change pages
// can find one entered twice, without folding every customer's texts on
// every request. A customer's keys are made again whenever its record
// changed since they were made (its version, last change or last editor
// differ), so they never fall behind the table, whoever changed it.

#include <mutex>
#include <string>
#include <string_view>

#include "app/tables.h"

// One customer's keys, as views of the kept texts.
struct CustomerKeys {
    // Code, name, contact person, telephone, fax, e-mail, web site, address
    // and summary, each folded by normaliseText, joined by '\x01'.
    std::string_view searchText;
    std::string_view name;       // the folded name
    std::string_view telephone;  // the telephone's digits
};

// The keys of many customers looked up in one go (the list's search, the
// duplicate check), under one lock for all of them.
class CustomerKeysPass {
public:
    CustomerKeysPass();
    // The keys of the customer `oid` whose record is `record` (a fetched
    // row); valid until the next look-up or the end of the pass.
    CustomerKeys of(oid_t oid, const Customer& record);

private:
    std::unique_lock<std::mutex> lock;
};

// Whether the folded search text holds the folded `needle` (not empty).
bool containsFolded(const CustomerKeys& keys, const std::string& needle);

// Drops every kept key (the pages now work on another database).
void forgetCustomerKeys();
