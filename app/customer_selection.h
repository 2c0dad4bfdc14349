#pragma once
// Which customers the customer list shows and in which order. The list page
// and the export both select through here, so that an export holds exactly
// the customers the list shows for the same request.
//
//     CustomerCriteria criteria = customerCriteria(con);
//     CustomerSelection selection(criteria, me, allCustomers);
//     for (oid_t oid : selection.range(index, index + rows)) ...   // one page
//     for (oid_t oid : selection.all()) ...                         // export
//
// Selecting and ordering read the customers' texts in place: nothing may be
// written to the database between the selection and its last use.

#include <cstdint>
#include <string>
#include <vector>

#include "app/markup.h"
#include "app/tables.h"
#include "engine286/wwwapi.h"

// The list's request variables.
struct CustomerCriteria {
    int64_t category = 0;  // object ids of the classifications, 0 for any
    int64_t level = 0;
    int64_t area = 0;
    std::string id;        // the code, exactly
    std::string name;      // a part of the company name
    std::string person;    // a part of the contact person
    std::string employee;  // a part of the responsible employee's name (right 32 only)
    std::string q;         // any part of any text, folded (see normaliseText)
    std::string sort;      // a column of the list (customerSortColumns), or "" for the usual order
    bool descending = false;
};

// Reads `category`, `level`, `area`, `id`, `name`, `person`, `employee`,
// `q`, `sort` and `desc` (any number but 0 reverses the column's order).
// Numbers that cannot be read count as 0; a `sort` that names no column
// counts as none.
CustomerCriteria customerCriteria(WWWconnection& con);

// Writes the criteria as a link carries them ("&category=3&q=abc..."),
// URL-encoded, each only when given; `sort` and `desc` too when `withOrder`.
void writeCustomerCriteria(Page& p, const CustomerCriteria& criteria, bool withOrder);

// The columns the list can be sorted by, as `sort` names them.
inline constexpr const char* customerSortColumns[] = {"category", "level", "area", "id", "name", "person", "employee"};

class CustomerSelection {
public:
    // The customers that meet the criteria and that the employee may list:
    // all of them when `allCustomers` (right 32), otherwise those he is
    // responsible for, whose `employee` criterion is then ignored.
    CustomerSelection(const CustomerCriteria& criteria, dbReference<Employee> employee, bool allCustomers);

    size_t size() const { return rows.size(); }
    // The customers at positions [from, to) of the list's order; only those
    // are put in order.
    std::vector<oid_t> range(size_t from, size_t to);
    // Every customer in the list's order.
    std::vector<oid_t> all();

    // A selected customer as the order sees it.
    struct Row {
        oid_t oid;
        int32_t lastUpdate;
        int32_t rank;      // classification or employee columns: place of the name
        uint32_t folded;   // text columns: where the text with its Latin letters in
                           // lower case starts in `foldedTexts`
        const char* text;  // text columns: the stored text
    };

    // Whether row a comes before row b in the list.
    struct Order {
        enum Kind { usual, byRank, byText } kind = usual;
        bool descending = false;
        const char* foldedTexts = nullptr;
        bool operator()(const Row& a, const Row& b) const;
    };

private:
    // The order, ready to compare the rows.
    Order ready();

    std::vector<Row> rows;
    // The folded texts of a text column, one after another, each ended by
    // a zero byte: made once per selection instead of on every comparison.
    std::string foldedTexts;
    Order order;
};
