/*
 * Folds the new customer's code, name and telephone once, then walks every stored customer and
 * compares those keys with the keys CustomerKeysPass gives for each record. A match on any one key
 * lists that customer.
 */
#include "app/customer_duplicates.h"

#include <cstring>
#include <string>

#include "app/customer_keys.h"
#include "app/text_normalise.h"
#include "engine286/cursor.h"

namespace {
constexpr size_t shortestTelephone = 6;
}

std::vector<oid_t> possibleDuplicates(const Customer& c, oid_t self)
{
    std::string id = c.id != nullptr ? c.id : "";
    std::string name = normaliseText(c.name != nullptr ? c.name : "");
    std::string telephone = telephoneDigits(c.telephone != nullptr ? c.telephone : "");
    // A telephone with fewer than six digits is cleared, so it can never match.
    if (telephone.size() < shortestTelephone) telephone.clear();
    std::vector<oid_t> found;
    dbCursor<Customer> cursor;
    if (cursor.selectAll() == 0) return found;
    CustomerKeysPass pass;
    do {
        // Inside a do-while, continue jumps to the next() test, so skipping self still advances
        // the cursor.
        if (cursor.getOid() == self) continue;
        const Customer& other = *cursor.get();
        CustomerKeys keys = pass.of(cursor.getOid(), other);
        bool sameId = !id.empty() && other.id != nullptr && id == other.id;
        bool sameName = !name.empty() && keys.name == name;
        bool sameTelephone = !telephone.empty() && keys.telephone == telephone;
        if (sameId || sameName || sameTelephone) found.push_back(cursor.getOid());
    } while (cursor.next() != nullptr);
    return found;
}
