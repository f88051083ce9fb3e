// The splice's rules, on streams whose completions the test controls: reads of at most 65536 bytes, one chunk
// in flight per direction, the end passed on as the end of sending, a failed send cancelling both sides.
#include "HarbinodeLink/RelayPipe.hpp"
#include "Support/Fakes/ScriptedStream.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace harbinode {
namespace {

using testing::ScriptedStream;

struct Spliced {
    std::shared_ptr<ScriptedStream> a = std::make_shared<ScriptedStream>();
    std::shared_ptr<ScriptedStream> b = std::make_shared<ScriptedStream>();
    Spliced() { RelayPipe::splice(a, b); }
    ~Spliced() {
        a->dropPending();
        b->dropPending();
    }
};

TEST(RelaySplice, EachDirectionReadsAgainOnlyAfterItsSendCompleted) {
    Spliced pipe;
    ASSERT_TRUE(pipe.a->reading());
    ASSERT_TRUE(pipe.b->reading());

    const std::string full(RelayPipe::kSpliceChunkBytes, 'x');
    pipe.a->deliver(full);
    EXPECT_EQ(pipe.b->written.back(), full);
    // The chunk is in flight: no read of `a` until `b` has taken it, whatever `b` does meanwhile.
    EXPECT_FALSE(pipe.a->reading());
    pipe.b->deliver("reply");
    EXPECT_EQ(pipe.a->written.back(), "reply");
    EXPECT_FALSE(pipe.a->reading());
    EXPECT_FALSE(pipe.b->reading());

    pipe.b->completeWrite();
    EXPECT_TRUE(pipe.a->reading());
    EXPECT_FALSE(pipe.b->reading());
    pipe.a->completeWrite();
    EXPECT_TRUE(pipe.b->reading());

    for (auto size : pipe.a->readSizes) EXPECT_EQ(size, RelayPipe::kSpliceChunkBytes);
    for (auto size : pipe.b->readSizes) EXPECT_EQ(size, RelayPipe::kSpliceChunkBytes);
    EXPECT_EQ(pipe.a->readSizes.size(), 2u);
    EXPECT_EQ(pipe.b->readSizes.size(), 2u);
}

TEST(RelaySplice, EndOrReadErrorEndsTheOtherSidesSendingAndCancelsTheReader) {
    for (bool withError : {false, true}) {
        SCOPED_TRACE(withError ? "read error" : "end of stream");
        Spliced pipe;
        if (withError) {
            pipe.a->deliverError();
        } else {
            pipe.a->deliverEnd();
        }
        EXPECT_EQ(pipe.b->events, (std::vector<std::string>{"read", "shutdown"}));
        EXPECT_EQ(pipe.a->events, (std::vector<std::string>{"read", "cancel"}));
        EXPECT_FALSE(pipe.a->reading());
        // The other direction goes on until its own read ends or its send fails.
        EXPECT_TRUE(pipe.b->reading());
        pipe.b->deliver("late");
        pipe.a->completeWrite(std::make_error_code(std::errc::operation_canceled));
        EXPECT_EQ(pipe.a->events.back(), "cancel");
        EXPECT_EQ(pipe.b->events.back(), "cancel");
        EXPECT_FALSE(pipe.b->reading());
    }
}

TEST(RelaySplice, BytesThatCameWithTheEndAreSentBeforeTheEnd) {
    Spliced pipe;
    pipe.a->deliver("last words", true);
    EXPECT_EQ(pipe.b->events, (std::vector<std::string>{"read", "write 10"}));
    pipe.b->completeWrite();
    EXPECT_EQ(pipe.b->events, (std::vector<std::string>{"read", "write 10", "shutdown"}));
    EXPECT_EQ(pipe.a->events, (std::vector<std::string>{"read", "cancel"}));
    EXPECT_FALSE(pipe.a->reading());
}

TEST(RelaySplice, FailedSendCancelsBothAndStopsThatDirection) {
    Spliced pipe;
    pipe.a->deliver("data");
    pipe.b->completeWrite(std::make_error_code(std::errc::broken_pipe));
    EXPECT_EQ(pipe.a->events, (std::vector<std::string>{"read", "cancel"}));
    EXPECT_EQ(pipe.b->events, (std::vector<std::string>{"read", "write 4", "cancel"}));
    EXPECT_FALSE(pipe.a->reading());
}

TEST(RelaySplice, ReadWithoutBytesOrEndReadsAgain) {
    Spliced pipe;
    pipe.a->deliver("");
    EXPECT_TRUE(pipe.a->reading());
    EXPECT_TRUE(pipe.b->written.empty());
    EXPECT_EQ(pipe.b->events, (std::vector<std::string>{"read"}));
}

}  // namespace
}  // namespace harbinode
