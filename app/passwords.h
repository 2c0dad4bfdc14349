#pragma once
// Employees' passwords. The `password` field of an employee holds only a
// salted, deliberately slow hash of the password (Argon2id); the clear text
// is never stored. Hashing and checking take tens of milliseconds and much
// memory on purpose, so callers do them outside the database lock.

#include <cstdint>
#include <string>

#include "app/tables.h"
#include "vorda/vorda_buffer.h"

class dbDatabase;

// The seeded administrator's code and first password.
constexpr const char* seededAdminId = "admin";
constexpr const char* seededAdminPassword = "kwirt";

// A new hash of `typed` with a fresh salt. Throws std::runtime_error when the
// memory for hashing cannot be had.
std::string hashPassword(const std::string& typed);

// Whether a stored password text is a hash this program wrote.
bool isPasswordHash(const char* stored);

// Whether `typed` is the password that `stored` holds. Without a stored
// hash (an unknown code) a fixed hash is checked instead, so the answer
// costs the same time either way.
bool passwordMatches(const char* stored, const std::string& typed);

// Sets an employee record's password to the hash of `typed`; the hash text
// lives in `texts` until the record is stored.
void setEmployeePassword(Employee& record, const char* typed, vordaBuffer& texts);

// Replaces every clear-text password of the open database by its hash, in
// one transaction that it commits; returns how many were converted. Files
// written before passwords were hashed are converted this way when opened;
// it also prepares the checks of unknown codes.
int hashClearTextPasswords(dbDatabase& db);
