#pragma once
// A URL opener that records every URL it is asked to open and answers with `accept`.
#include "HarbinodePlatform/System/URLOpener.hpp"

#include <string>
#include <vector>

namespace harbinode {

class RecordingURLOpener : public URLOpener {
public:
    explicit RecordingURLOpener(bool accept = true) : accept(accept) {}
    bool open(const std::string& url) override {
        opened.push_back(url);
        return accept;
    }
    bool accept;
    std::vector<std::string> opened;
};

}  // namespace harbinode
