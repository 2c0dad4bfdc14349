#pragma once
// The columns of a customer file, shared by export and import: their order,
// their captions (those of the customer pages) and field names, and how the
// header row of a file is matched to them.

#include <string>
#include <string_view>
#include <vector>

#include "app/page_framework.h"

enum class CustomerColumn : int {
    id,
    name,
    person,
    telephone,
    fax,
    email,
    website,
    address,
    remark,
    category,
    level,
    area,
    responsibleCode,  // the responsible employee's code
    responsible,      // the responsible employee's name
    createDate,
    lastUpdate,
    modifiedBy,       // the name of the employee who made the last change
    count
};
constexpr int customerColumnCount = int(CustomerColumn::count);
// A file column that is not imported.
constexpr int ignoredColumn = -1;

// The field name of a column ("id", "createdBy", ...).
const char* customerColumnName(CustomerColumn column);
// Its caption: the page's caption, or the classification's name from the
// basic setup.
std::string customerColumnCaption(CustomerColumn column, const BasicSettings& settings);
// Whether an import stores the column; the dates and the last editor are
// set as the customer pages set them.
bool isImportedColumn(CustomerColumn column);

// The column a header cell names, by caption or field name (blanks, a
// trailing colon and the letter case of field names do not matter), or
// ignoredColumn.
int columnOfHeader(std::string_view header, const BasicSettings& settings);
// The columns of a header row; a column named twice is taken the first time.
std::vector<int> mapHeader(const std::vector<std::string_view>& headers, const BasicSettings& settings);
// The column of a field name as the mapping form posts it, or ignoredColumn.
int columnOfName(std::string_view name);

// Blanks (spaces, tabs, the ideographic space) around a text removed.
std::string_view trimBlanks(std::string_view text);
