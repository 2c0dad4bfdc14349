#pragma once
// Finding a customer that is about to be entered twice.

#include <vector>

#include "app/tables.h"

// The customers other than `self` (0 for a new customer) that may be the
// same company as `c`: the same code, or the same name or telephone once
// folded (see normaliseText and telephoneDigits). Empty names and codes,
// and telephones of fewer than six digits, match nothing.
std::vector<oid_t> possibleDuplicates(const Customer& c, oid_t self);
