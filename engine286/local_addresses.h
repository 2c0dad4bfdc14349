#pragma once
// The addresses under which other machines reach this one.

#include <string>
#include <vector>

// The IPv4 addresses of the network interfaces that are up, in dotted
// form, loopback left out; empty when there are none or they cannot be
// read.
std::vector<std::string> localInterfaceAddresses();
