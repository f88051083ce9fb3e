#pragma once
// A byte stream whose reads and writes complete only when the test says so, recording what was asked of it.
// Single-threaded: handlers run inside the test's own calls.
#include "HarbinodePlatform/Network/ByteStream.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace harbinode::testing {

class ScriptedStream : public ByteStream {
public:
    void readSome(std::span<std::uint8_t> buffer, ReadHandler handler) override {
        if (pendingRead_) throw std::logic_error("a second read while one is in flight");
        readSizes.push_back(buffer.size());
        pendingRead_ = PendingRead{buffer, std::move(handler)};
        events.push_back("read");
    }
    void write(std::span<const std::uint8_t> bytes, WriteHandler handler) override {
        if (pendingWrite_) throw std::logic_error("a second write while one is in flight");
        written.emplace_back(bytes.begin(), bytes.end());
        pendingWrite_ = std::move(handler);
        events.push_back("write " + std::to_string(bytes.size()));
    }
    void shutdownSend() override { events.push_back("shutdown"); }
    void cancel() override { events.push_back("cancel"); }

    // Forgets the operations in flight without completing them (their handlers may hold this stream).
    void dropPending() {
        pendingRead_.reset();
        pendingWrite_ = nullptr;
    }

    bool reading() const { return pendingRead_.has_value(); }
    bool writing() const { return static_cast<bool>(pendingWrite_); }

    // Completes the pending read with these bytes (and, if asked, the end of the stream with them).
    void deliver(const std::string& bytes, bool ended = false) {
        auto read = take();
        if (bytes.size() > read.buffer.size()) throw std::logic_error("more bytes than the read asked for");
        std::copy(bytes.begin(), bytes.end(), read.buffer.begin());
        read.handler({bytes.size(), ended, {}});
    }
    void deliverEnd() { take().handler({0, true, {}}); }
    void deliverError() { take().handler({0, false, std::make_error_code(std::errc::connection_reset)}); }
    void completeWrite(std::error_code error = {}) {
        if (!pendingWrite_) throw std::logic_error("no write in flight");
        auto handler = std::move(pendingWrite_);
        pendingWrite_ = nullptr;
        handler(error);
    }

    std::vector<std::size_t> readSizes;
    std::vector<std::string> written;
    std::vector<std::string> events;

private:
    struct PendingRead {
        std::span<std::uint8_t> buffer;
        ReadHandler handler;
    };
    PendingRead take() {
        if (!pendingRead_) throw std::logic_error("no read in flight");
        PendingRead read = std::move(*pendingRead_);
        pendingRead_.reset();
        return read;
    }

    std::optional<PendingRead> pendingRead_;
    WriteHandler pendingWrite_;
};

}  // namespace harbinode::testing
