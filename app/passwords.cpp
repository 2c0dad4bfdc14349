/*
 * Hashes and checks employees' passwords in libsodium's Argon2id string format, whose text carries
 * its own salt and cost. initialiseLibrary starts the library lazily before any hashing or
 * checking. passwordMatches sends missing or unhashed stored values through a hash of random
 * bytes, so they cost the same time as a real check. hashClearTextPasswords rewrites clear-text
 * records in one transaction.
 */
#include "app/passwords.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "engine286/cursor.h"
#include "engine286/database.h"

namespace {

// At least the cost recommended for Argon2id today: 19 MiB and two passes.
constexpr unsigned long long passes = 2;
constexpr size_t memoryBytes = size_t(19) * 1024 * 1024;

// crypto_pwhash_str_alg with ARGON2ID13 writes text starting with this prefix, and isPasswordHash
// tells hashes from clear text by the prefix alone.
constexpr const char* hashPrefix = "$argon2id$";

void initialiseLibrary()
{
    // Static, so sodium_init runs once. It returns 1 when the library is already started, so only
    // a negative result counts as failure.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("the password library cannot start");
}

// A hash of a password nobody knows, checked in place of a missing one.
const std::string& standInHash()
{
    // Built once from 32 random bytes, so no typed password can match it.
    static const std::string hash = [] {
        initialiseLibrary();
        unsigned char secret[32];
        randombytes_buf(secret, sizeof secret);
        return hashPassword(std::string(reinterpret_cast<const char*>(secret), sizeof secret));
    }();
    return hash;
}

bool verify(const std::string& hash, const std::string& typed)
{
    // libsodium returns zero only when the password fits the hash; a malformed hash also gives
    // false.
    return crypto_pwhash_str_verify(hash.c_str(), typed.data(), typed.size()) == 0;
}

}  // namespace

std::string hashPassword(const std::string& typed)
{
    initialiseLibrary();
    char text[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(text, typed.data(), typed.size(), passes, memoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("out of memory while hashing a password");
    return text;
}

bool isPasswordHash(const char* stored)
{
    return stored != nullptr && std::strncmp(stored, hashPrefix, std::strlen(hashPrefix)) == 0;
}

bool passwordMatches(const char* stored, const std::string& typed)
{
    initialiseLibrary();
    if (!isPasswordHash(stored)) {
        // The result is discarded: the slow check only makes an unknown code take as long as a
        // wrong password.
        verify(standInHash(), typed);
        return false;
    }
    return verify(stored, typed);
}

void setEmployeePassword(Employee& record, const char* typed, vordaBuffer& texts)
{
    // A null typed password is hashed as the empty one.
    record.password = texts.put(hashPassword(typed != nullptr ? typed : "").c_str());
}

int hashClearTextPasswords(dbDatabase& db)
{
    // The stand-in hash is made now, so that the first unknown code does not
    // take longer than a wrong password.
    standInHash();
    db.beginTransaction(dbDatabase::dbExclusiveLock);
    int converted = 0;
    {
        vordaBuffer texts;
        dbCursor<Employee> employee(dbCursorForUpdate);
        if (employee.selectAll() != 0) {
            do {
                // Rows that already hold a hash are left alone, so running this again converts
                // nothing.
                if (isPasswordHash(employee->password)) continue;
                // The current clear text is what gets hashed; a null password becomes the hash of
                // the empty string.
                setEmployeePassword(*employee.get(), employee->password, texts);
                employee.update();
                converted++;
            } while (employee.next());
        }
    }
    // The buffer and cursor end in the block above, before the commit.
    db.commit();
    return converted;
}
