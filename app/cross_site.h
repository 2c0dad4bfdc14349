#pragma once
// Refusing requests that another web site makes a browser send. A page
// that changes data runs only when the request's Origin header (or, without
// one, its Referer) names the host the request was sent to. Requests that
// carry neither header are served: some browsers and proxies strip both,
// and a page of another site cannot make a browser leave both out.

#include "engine286/wwwapi.h"

// Whether the request comes from a page of this server (or does not say).
bool sameSiteRequest(const WWWconnection& con);

// For a request from another site: writes the refusal page, logs it and
// returns true. Otherwise false, and nothing is written.
bool crossSiteRefused(WWWconnection& con);

// The page table's mark for a page that changes data:
//     {"insertCustomer", changesData<insertCustomer>}
template <WWWpageFunction page>
bool changesData(WWWconnection& con)
{
    return crossSiteRefused(con) || page(con);
}
