#pragma once
// Which customers an employee may reach: his own always, those of other
// employees only with the right 32.

#include <cstdint>

#include "app/tables.h"

inline bool mayReachOthers(int32_t permission) { return (permission & permOtherEmployeesCustomers) != 0; }

// Whether the employee `me` with `permission` may reach a customer for
// which `responsible` is responsible.
inline bool mayReach(dbReference<Employee> me, int32_t permission, dbReference<Employee> responsible)
{
    return mayReachOthers(permission) || responsible.getOid() == me.getOid();
}
