#include "app/customer_keys.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "app/text_normalise.h"

namespace {

struct Entry {
    int32_t lastUpdate;
    int32_t createDate;
    oid_t modifiedBy;
    int8_t version;
    CustomerKeys keys;
};

bool sameState(const Entry& e, const Customer& c)
{
    return e.lastUpdate == c.lastUpdate.stamp && e.createDate == c.createDate.stamp &&
           e.modifiedBy == c.modifiedBy.getOid() && e.version == c.version;
}

CustomerKeys makeKeys(const Customer& c)
{
    CustomerKeys k;
    const char* texts[] = {c.id, c.name, c.person, c.telephone, c.fax, c.email, c.website, c.address, c.remark};
    for (const char* t : texts) {
        if (!k.searchText.empty()) k.searchText += '\x01';
        k.searchText += normaliseText(t != nullptr ? t : "");
    }
    k.name = normaliseText(c.name != nullptr ? c.name : "");
    k.telephone = telephoneDigits(c.telephone != nullptr ? c.telephone : "");
    return k;
}

// Entries by object id: a slot number per id (0 for none), the entries
// themselves packed (in a deque, so that the keys handed out stay where
// they are while more are made).
struct Store {
    std::mutex mutex;
    std::vector<uint32_t> slotOf;
    std::deque<Entry> entries{Entry{}};
};

Store& store()
{
    static Store s;
    return s;
}

}  // namespace

CustomerKeysPass::CustomerKeysPass() : lock(store().mutex) {}

const CustomerKeys& CustomerKeysPass::of(oid_t oid, const Customer& record)
{
    Store& s = store();
    if (oid >= s.slotOf.size()) s.slotOf.resize(size_t(oid) + oid / 2 + 1024, 0);
    uint32_t& slot = s.slotOf[oid];
    if (slot == 0) {
        slot = uint32_t(s.entries.size());
        s.entries.push_back(Entry{});
        s.entries.back().lastUpdate = record.lastUpdate.stamp + 1;  // differs: made below
    }
    Entry& e = s.entries[slot];
    if (!sameState(e, record)) {
        e.keys = makeKeys(record);
        e.lastUpdate = record.lastUpdate.stamp;
        e.createDate = record.createDate.stamp;
        e.modifiedBy = record.modifiedBy.getOid();
        e.version = record.version;
    }
    return e.keys;
}

bool containsFolded(const CustomerKeys& keys, const std::string& needle)
{
    return memmem(keys.searchText.data(), keys.searchText.size(), needle.data(), needle.size()) != nullptr;
}

void forgetCustomerKeys()
{
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.slotOf.clear();
    s.entries.clear();
    s.entries.push_back(Entry{});
}
