#pragma once
// Hands a URL to the desktop's default handler for its scheme.
#include "HarbinodePlatform/System/Process.hpp"

#include <chrono>
#include <map>
#include <string>

namespace harbinode {

class URLOpener {
public:
    virtual ~URLOpener() = default;
    // True when the desktop accepted the URL. Never throws.
    virtual bool open(const std::string& url) = 0;
};

// Runs `xdg-open <url>` found on the environment's PATH, with an explicit argument list and a
// bounded wait; accepted means it was found and exited with status 0.
class SystemURLOpener : public URLOpener {
public:
    SystemURLOpener(ProcessRunner& runner, std::map<std::string, std::string> environment,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15));
    bool open(const std::string& url) override;

private:
    ProcessRunner& runner_;
    std::map<std::string, std::string> environment_;
    std::chrono::milliseconds timeout_;
};

}  // namespace harbinode
