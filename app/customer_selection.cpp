/*
 * Turns a customer list request into a bound query, keeps one compact Row per matching customer
 * and puts the rows in the list's order only when asked. customerCriteria reads the request and
 * writeCustomerCriteria writes it back into a link. The constructor builds the query and drops
 * customers that fail the folded text search. For the chosen sort column it stores either a rank,
 * taken from ranksByName over the classification or employee records, or an offset into
 * foldedTexts. range and all then order the rows with the Order that ready() has just pointed at
 * foldedTexts.
 */
#include "app/customer_selection.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <type_traits>

#include <strings.h>

#include "app/customer_keys.h"
#include "app/page_framework.h"
#include "app/text_normalise.h"
#include "engine286/cursor.h"
#include "engine286/query.h"

namespace {

// Text columns compare Latin letters without regard to case, then by bytes.
int compareText(const char* a, const char* b)
{
    a = a != nullptr ? a : "";
    b = b != nullptr ? b : "";
    // strcasecmp decides first, so "abc" and "ABD" order by letters; only on a tie does strcmp
    // separate case, e.g. "ABC" (65) before "abc" (97).
    int folded = strcasecmp(a, b);
    return folded != 0 ? folded : std::strcmp(a, b);
}

// The place of every record of T in the order of its names (ties by id).
template <class T>
std::map<oid_t, int32_t> ranksByName()
{
    std::vector<std::pair<std::string, oid_t>> names;
    dbCursor<T> cursor;
    // The do/while runs only when selectAll found records, so an empty table gives an empty map.
    if (cursor.selectAll() != 0) do {
            names.emplace_back(cursor->name != nullptr ? cursor->name : "", cursor.getOid());
        } while (cursor.next() != nullptr);
    // The oid breaks ties, so equal names still get distinct, repeatable ranks.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
        int c = compareText(a.first.c_str(), b.first.c_str());
        return c != 0 ? c < 0 : a.second < b.second;
    });
    std::map<oid_t, int32_t> ranks;
    // The rank is the sorted position: names "b" (oid 5) and "A" (oid 9) give A rank 0 and b rank
    // 1.
    for (size_t i = 0; i < names.size(); i++) ranks[names[i].second] = int32_t(i);
    return ranks;
}

// A record that is missing sorts after every named one.
int32_t rankOf(const std::map<oid_t, int32_t>& ranks, oid_t oid)
{
    auto it = ranks.find(oid);
    // An oid outside the map takes the largest rank: last when ascending, first when descending.
    return it != ranks.end() ? it->second : INT32_MAX;
}

// Adds one criterion: `alone` when it is the first one, `joined` after another.
template <class V>
void addCriterion(dbQuery& query, bool& started, const char* alone, const char* joined, const V& variable)
{
    // The first criterion replaces the query's text by assignment; each later one is appended with
    // its leading " and ".
    if (started)
        query.add(joined);
    else
        query = alone;
    // The comma binds `variable` as the parameter that follows the text just added.
    query, variable;
    started = true;
}

}  // namespace

CustomerCriteria customerCriteria(WWWconnection& con)
{
    CustomerCriteria c;
    c.category = requestIntegerOr(con, "category", 0);
    c.level = requestIntegerOr(con, "level", 0);
    c.area = requestIntegerOr(con, "area", 0);
    c.id = requestTextOrEmpty(con, "id");
    c.name = requestTextOrEmpty(con, "name");
    c.person = requestTextOrEmpty(con, "person");
    c.employee = requestTextOrEmpty(con, "employee");
    c.q = requestTextOrEmpty(con, "q");
    std::string sort = requestTextOrEmpty(con, "sort");
    // Only an exact match with a listed column is kept; anything else leaves sort empty, the usual
    // order.
    for (const char* column : customerSortColumns)
        if (sort == column) c.sort = sort;
    c.descending = requestIntegerOr(con, "desc", 0) != 0;
    return c;
}

void writeCustomerCriteria(Page& p, const CustomerCriteria& criteria, bool withOrder)
{
    // A 0 criterion means any and is left out, so the link carries only the given criteria.
    if (criteria.category != 0) p << "&category=" << number(criteria.category);
    if (criteria.level != 0) p << "&level=" << number(criteria.level);
    if (criteria.area != 0) p << "&area=" << number(criteria.area);
    auto text = [&](Markup name, const std::string& value) {
        if (!value.empty()) p << name << url(value);
    };
    text("&id=", criteria.id);
    text("&name=", criteria.name);
    text("&person=", criteria.person);
    text("&employee=", criteria.employee);
    text("&q=", criteria.q);
    if (withOrder) {
        text("&sort=", criteria.sort);
        if (criteria.descending) p << "&desc=1";
    }
}

bool CustomerSelection::Order::operator()(const Row& a, const Row& b) const
{
    int c = 0;
    // Compares rather than subtracts, because rankOf may return INT32_MAX.
    if (kind == byRank)
        c = a.rank < b.rank ? -1 : a.rank > b.rank ? 1 : 0;
    else if (kind == byText) {
        // As compareText: Latin letters without regard to case, then bytes.
        c = std::strcmp(foldedTexts + a.folded, foldedTexts + b.folded);
        // Folded texts that are equal fall back to raw bytes, e.g. "Abc" before "abc", as
        // compareText does.
        if (c == 0) c = std::strcmp(a.text, b.text);
    }
    if (c == 0) {
        // The usual order: the most recently changed first, then the newest
        // record; it also settles ties of a column, so that the pages of a
        // list never share or skip a customer.
        if (a.lastUpdate != b.lastUpdate)
            c = a.lastUpdate > b.lastUpdate ? -1 : 1;
        else if (a.oid != b.oid)
            c = a.oid > b.oid ? -1 : 1;
    }
    // Descending reverses the tie-breaks as well. Two rows give c == 0 only when they have the
    // same oid, and that returns false both ways.
    return descending ? c > 0 : c < 0;
}

CustomerSelection::CustomerSelection(const CustomerCriteria& criteria, dbReference<Employee> employee,
                                     bool allCustomers)
{
    // Every criterion is bound to the query, never pasted into its text.
    dbQuery query;
    bool started = false;
    // These references and the pattern strings below live in the constructor's scope, so they
    // outlive cursor.select, which uses the bound query.
    dbReference<CustomerCategory> category;
    dbReference<CustomerLevel> level;
    dbReference<CustomerArea> area;
    bool matchesNothing = false;
    // A classification criterion compares the reference itself; a number
    // that cannot be an object id matches no customer.
    auto byValue = [&](int64_t chosen, auto& ref, const char* alone, const char* joined) {
        if (chosen == 0) return;
        // A number outside 0..UINT32_MAX is not turned into a reference; it empties the whole
        // selection instead.
        if (chosen < 0 || chosen > int64_t(UINT32_MAX)) {
            matchesNothing = true;
            return;
        }
        ref = std::remove_reference_t<decltype(ref)>(oid_t(chosen));
        addCriterion(query, started, alone, joined, ref);
    };
    byValue(criteria.category, category, "category=", " and category=");
    byValue(criteria.level, level, "level=", " and level=");
    byValue(criteria.area, area, "area=", " and area=");
    const char* id = criteria.id.c_str();
    // Wrapping in % makes `like` match any part: name "abc" becomes "%abc%".
    std::string namePattern = "%" + criteria.name + "%";
    std::string personPattern = "%" + criteria.person + "%";
    std::string employeePattern = "%" + criteria.employee + "%";
    const char* nameLike = namePattern.c_str();
    const char* personLike = personPattern.c_str();
    const char* employeeLike = employeePattern.c_str();
    // The id criterion compares the whole code, with no pattern.
    if (!criteria.id.empty()) addCriterion(query, started, "id=", " and id=", &id);
    if (!criteria.name.empty()) addCriterion(query, started, "name like ", " and name like ", &nameLike);
    if (!criteria.person.empty()) addCriterion(query, started, "person like ", " and person like ", &personLike);
    // A customer without a responsible employee matches no name.
    if (allCustomers && !criteria.employee.empty())
        addCriterion(query, started, "createdBy!=null and createdBy.name like ",
                     " and createdBy!=null and createdBy.name like ", &employeeLike);
    // Without the right to see all customers, only those created by this employee are selected.
    if (!allCustomers) addCriterion(query, started, "createdBy=", " and createdBy=", employee);
    // The return comes after every criterion is read, and rows stay empty, so size() is 0.
    if (matchesNothing) return;

    std::string needle = normaliseText(criteria.q);
    std::optional<CustomerKeysPass> keys;
    // The key pass is made only when there is text to search for.
    if (!needle.empty()) keys.emplace();
    enum Column { none, categoryColumn, levelColumn, areaColumn, idColumn, nameColumn, personColumn, employeeColumn };
    Column column = none;
    for (size_t i = 0; i < std::size(customerSortColumns); i++)
        if (criteria.sort == customerSortColumns[i]) column = Column(i + 1);
    std::map<oid_t, int32_t> ranks;
    if (column == categoryColumn) ranks = ranksByName<CustomerCategory>();
    if (column == levelColumn) ranks = ranksByName<CustomerLevel>();
    if (column == areaColumn) ranks = ranksByName<CustomerArea>();
    if (column == employeeColumn) ranks = ranksByName<Employee>();
    order.descending = criteria.descending;
    // The id, name and person columns compare stored text; category, level, area and employee
    // compare ranks.
    order.kind = column == none ? Order::usual : column >= idColumn && column <= personColumn ? Order::byText : Order::byRank;

    dbCursor<Customer> cursor;
    // With no criterion at all, every customer is read. n is an upper bound, since the q filter
    // may still drop rows.
    size_t n = started ? cursor.select(query) : cursor.selectAll();
    rows.reserve(n);
    if (cursor.isEmpty()) return;
    if (order.kind == Order::byText) foldedTexts.reserve(n * 24);
    // Only A to Z are lowered; every other byte is copied as it is. The row keeps an offset, not a
    // pointer, because foldedTexts may move as it grows.
    auto text = [&](Row& row, const char* stored) {
        row.text = stored != nullptr ? stored : "";
        row.folded = uint32_t(foldedTexts.size());
        for (const char* t = row.text; *t != '\0'; t++)
            foldedTexts += *t >= 'A' && *t <= 'Z' ? char(*t - 'A' + 'a') : *t;
        foldedTexts += '\0';
    };
    do {
        const Customer& c = *cursor.get();
        // `continue` in the do/while still reaches cursor.next(), so skipped customers do not end
        // the loop.
        if (keys && !containsFolded(keys->of(cursor.getOid(), c), needle)) continue;
        // rank, folded and text stay 0 or null for the kinds of order that do not read them.
        Row row{cursor.getOid(), c.lastUpdate.stamp, 0, 0, nullptr};
        switch (column) {
            case none: break;
            case categoryColumn: row.rank = rankOf(ranks, c.category.getOid()); break;
            case levelColumn: row.rank = rankOf(ranks, c.level.getOid()); break;
            case areaColumn: row.rank = rankOf(ranks, c.area.getOid()); break;
            case idColumn: text(row, c.id); break;
            case nameColumn: text(row, c.name); break;
            case personColumn: text(row, c.person); break;
            case employeeColumn: row.rank = rankOf(ranks, c.createdBy.getOid()); break;
        }
        rows.push_back(row);
    } while (cursor.next() != nullptr);
}

CustomerSelection::Order CustomerSelection::ready()
{
    // The pointer is taken only now, when foldedTexts no longer grows, and each copy of the Order
    // carries it.
    order.foldedTexts = foldedTexts.data();
    return order;
}

std::vector<oid_t> CustomerSelection::range(size_t from, size_t to)
{
    // `to` is clamped to the row count; a range starting at or past it returns nothing.
    to = std::min(to, rows.size());
    std::vector<oid_t> oids;
    if (from >= to) return oids;
    // One pass over the rows instead of sorting them all.
    auto first = rows.begin() + ptrdiff_t(from);
    auto last = rows.begin() + ptrdiff_t(to);
    Order before = ready();
    // nth_element puts row `from` in place with no later row before it; partial_sort then orders
    // [from, to) out of the rest. For 100 rows and [20, 40), only 20 of the last 80 are sorted.
    std::nth_element(rows.begin(), first, rows.end(), before);
    std::partial_sort(first, last, rows.end(), before);
    for (auto it = first; it != last; ++it) oids.push_back(it->oid);
    return oids;
}

std::vector<oid_t> CustomerSelection::all()
{
    // An export needs every row in order, so the rows are sorted fully.
    std::sort(rows.begin(), rows.end(), ready());
    std::vector<oid_t> oids;
    oids.reserve(rows.size());
    for (const Row& row : rows) oids.push_back(row.oid);
    return oids;
}
