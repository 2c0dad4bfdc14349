#include "app/cross_site.h"

#include <cctype>
#include <string>
#include <string_view>

#include "app/app_log.h"
#include "app/page_framework.h"

namespace {

std::string lowerCase(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// "host:port" in lower case, without the scheme's default port.
std::string normalHost(std::string_view host, std::string_view scheme)
{
    std::string h = lowerCase(host);
    std::string_view defaultPort = scheme == "https" ? ":443" : ":80";
    if (h.size() > defaultPort.size() && h.ends_with(defaultPort)) return h.substr(0, h.size() - defaultPort.size());
    return h;
}

// The host part of an absolute URL ("http://host:port/path"), or empty.
bool hostOfUrl(std::string_view url, std::string& scheme, std::string& host)
{
    size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    scheme = lowerCase(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // Credentials before the host ("user@host") are not part of it.
    size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
    if (rest.empty()) return false;
    host = normalHost(rest, scheme);
    return true;
}

}  // namespace

bool sameSiteRequest(const WWWconnection& con)
{
    const char* origin = con.requestHeader("Origin");
    const char* source = origin != nullptr ? origin : con.requestHeader("Referer");
    if (source == nullptr) return true;
    const char* host = con.requestHeader("Host");
    std::string scheme, sourceHost;
    // "Origin: null" (a sandboxed or local page) names no host at all.
    if (host == nullptr || !hostOfUrl(source, scheme, sourceHost)) return false;
    return sourceHost == normalHost(host, scheme);
}

bool crossSiteRefused(WWWconnection& con)
{
    if (sameSiteRequest(con)) return false;
    const char* origin = con.requestHeader("Origin");
    appLog("拒絕來自其他網站的要求: 頁面 " + logText(con.get("page")) + ", 來源 " +
           logText(origin != nullptr ? origin : con.requestHeader("Referer")) + ", 位址 " + logText(con.getPeer()));
    errorPage(con, "這個要求來自其他網站, 系統已拒絕, 資料沒有改變. 請在本系統的頁面上重新操作.");
    return true;
}
