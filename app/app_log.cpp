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
