#include "app/customer_keys.h"

#include <cstring>
#include <vector>

#include "app/text_normalise.h"

namespace {

// The state of the record the keys were made from, and where its texts
// are: the search text, the name and the telephone, one after another.
struct Entry {
    bool made = false;
    int32_t lastUpdate = 0;
    int32_t createDate = 0;
    oid_t modifiedBy = 0;
    int8_t version = 0;
    uint32_t at = 0;
    uint32_t searchLength = 0;
    uint32_t nameLength = 0;
    uint32_t telephoneLength = 0;

    uint32_t length() const { return searchLength + nameLength + telephoneLength; }
};

bool sameState(const Entry& e, const Customer& c)
{
    return e.made && e.lastUpdate == c.lastUpdate.stamp && e.createDate == c.createDate.stamp &&
           e.modifiedBy == c.modifiedBy.getOid() && e.version == c.version;
}

// Entries by object id: a slot number per id (0 for none) and the entries
// themselves packed. All texts live in one buffer, so that a search over
// every customer reads memory in order rather than one allocation per
// customer; texts made again go to its end, and the buffer is packed when
// more than half of it is old texts.
struct Store {
    std::mutex mutex;
    std::vector<uint32_t> slotOf;
    std::vector<Entry> entries{Entry{}};
    std::string texts;
    size_t oldTexts = 0;

    void make(Entry& e, const Customer& c);
    void pack();
};

void Store::make(Entry& e, const Customer& c)
{
    oldTexts += e.length();
    e.searchLength = e.nameLength = e.telephoneLength = 0;
    if (oldTexts > texts.size() / 2 && oldTexts > (size_t(1) << 20)) pack();
    e.made = true;
    e.lastUpdate = c.lastUpdate.stamp;
    e.createDate = c.createDate.stamp;
    e.modifiedBy = c.modifiedBy.getOid();
    e.version = c.version;
    e.at = uint32_t(texts.size());
    const char* fields[] = {c.id, c.name, c.person, c.telephone, c.fax, c.email, c.website, c.address, c.remark};
    bool first = true;
    for (const char* t : fields) {
        if (!first) texts += '\x01';
        texts += normaliseText(t != nullptr ? t : "");
        first = false;
    }
    e.searchLength = uint32_t(texts.size() - e.at);
    texts += normaliseText(c.name != nullptr ? c.name : "");
    e.nameLength = uint32_t(texts.size() - e.at - e.searchLength);
    texts += telephoneDigits(c.telephone != nullptr ? c.telephone : "");
    e.telephoneLength = uint32_t(texts.size() - e.at - e.searchLength - e.nameLength);
}

void Store::pack()
{
    std::string packed;
    packed.reserve(texts.size() - oldTexts);
    for (Entry& e : entries) {
        uint32_t at = uint32_t(packed.size());
        packed.append(texts, e.at, e.length());
        e.at = at;
    }
    texts.swap(packed);
    oldTexts = 0;
}

Store& store()
{
    static Store s;
    return s;
}

}  // namespace

CustomerKeysPass::CustomerKeysPass() : lock(store().mutex) {}

CustomerKeys CustomerKeysPass::of(oid_t oid, const Customer& record)
{
    Store& s = store();
    if (oid >= s.slotOf.size()) s.slotOf.resize(size_t(oid) + oid / 2 + 1024, 0);
    uint32_t& slot = s.slotOf[oid];
    if (slot == 0) {
        slot = uint32_t(s.entries.size());
        s.entries.emplace_back();
    }
    Entry& e = s.entries[slot];
    if (!sameState(e, record)) s.make(e, record);
    std::string_view texts(s.texts);
    return {texts.substr(e.at, e.searchLength), texts.substr(e.at + e.searchLength, e.nameLength),
            texts.substr(e.at + e.searchLength + e.nameLength, e.telephoneLength)};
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
    s.entries.assign(1, Entry{});
    s.texts.clear();
    s.oldTexts = 0;
}
