#include "app/app_log.h"

#include <memory>
#include <mutex>

namespace {

// The sink is shared: a line being written keeps the old sink alive even if
// the host replaces it meanwhile, and lines from several workers are written
// one at a time.
std::mutex sinkMutex;
std::mutex writeMutex;
std::shared_ptr<const std::function<void(const std::string&)>> currentSink;

} // namespace

void setAppLog(std::function<void(const std::string&)> sink)
{
    auto next = sink ? std::make_shared<const std::function<void(const std::string&)>>(std::move(sink))
                     : nullptr;
    std::lock_guard<std::mutex> lock(sinkMutex);
    currentSink = std::move(next);
}

void appLog(const std::string& line)
{
    std::shared_ptr<const std::function<void(const std::string&)>> sink;
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        sink = currentSink;
    }
    if (!sink)
        return;
    std::lock_guard<std::mutex> lock(writeMutex);
    (*sink)(line);
}

std::string logText(const char* text)
{
    std::string shown;
    for (const char* c = text != nullptr ? text : ""; *c != '\0' && shown.size() < 64; c++)
        shown += static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f ? '?' : *c;
    return shown;
}
