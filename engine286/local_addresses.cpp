/*
 * Lists this machine's IPv4 addresses from getifaddrs, keeping only interfaces that are up and not
 * loopback, each address once, in the order the system reports them.
 */
#include "engine286/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

std::vector<std::string> localInterfaceAddresses()
{
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    // On failure there is no list to free, so the empty vector is returned at once.
    if (getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char dotted[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted) == nullptr) continue;
        if (std::find(addresses.begin(), addresses.end(), dotted) == addresses.end()) addresses.push_back(dotted);
    }
    freeifaddrs(list);
    return addresses;
}
