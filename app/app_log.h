#pragma once
// The web application's log: pages report events (logins, refusals) as one
// line each, and the host decides where the lines go and adds the time.
#include <functional>
#include <string>

// Installs the function that receives every line; an empty function turns
// logging off. Safe to call while pages are being served.
void setAppLog(std::function<void(const std::string&)> sink);

// Hands one line to the installed sink; does nothing without one.
void appLog(const std::string& line);

// A text from a request as a log line may show it: control characters
// replaced by '?', at most 64 bytes.
std::string logText(const char* text);
