#pragma once
// What a customer's change page shows below its form: the contact notes
// with the form to add one, and the newest entries of the change history;
// and what goes with a customer when it is removed.

#include <cstdint>

#include "app/markup.h"
#include "app/tables.h"

// The pages show and change notes and history only of customers the
// employee may reach (see customer_access.h).

// The notes of the customer, newest first, each with its done and delete
// links where the employee may use them, then the form for a new note.
void writeCustomerNotes(Page& p, int32_t session, oid_t customer, dbReference<Employee> me, int32_t permission);

// The 20 newest history entries of the customer, and a link to all of them.
void writeCustomerHistory(Page& p, int32_t session, oid_t customer);

// Removes the customer's notes (inside the caller's transaction).
void removeCustomerNotes(oid_t customer);
