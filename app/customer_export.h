#pragma once
// The customer list as a file for spreadsheet programs: UTF-8 with a byte
// order mark, a header row of the pages' captions, one row per customer with
// every field, the classifications and employees by name and the dates as
// yyyy/mm/dd hh:mm in local time.

#include <ctime>
#include <string>
#include <vector>

#include "app/page_framework.h"
#include "engine286/class.h"

// Appends the whole file for these customers, in this order. Runs inside
// the caller's transaction; ids that name no customer are passed over.
void appendCustomerCsv(std::string& out, const BasicSettings& settings, const std::vector<oid_t>& customers);

// The local date of a time as the number YYYYMMDD, for the file name
// offered for an export (customers-YYYYMMDD.csv).
int32_t exportFileDay(std::time_t now);

// A date of a record as the file writes it; "" for no date.
std::string exportDate(int32_t stamp);
