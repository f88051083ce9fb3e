// Speech through espeak-ng: real synthesis, with a recording device in place of the sound card.
#include "HarbinodePlatform/Desktop/Speaker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace harbinode {
namespace {

using namespace std::chrono_literals;

const std::string kSentence = "Studio is idle.";
// Long enough that a stop or a new text can arrive while it is still being spoken.
const std::string kLongText =
    "Studio has a load of two. Laptop did not answer. Build atlas passed on Studio. The relay is up. "
    "Studio has a load of two. Laptop did not answer. Build atlas passed on Studio. The relay is up.";

// The engine varies a sentence's length by a few samples from one synthesis to the next.
void expectAbout(std::size_t actual, std::size_t expected) {
    // The tolerance is one percent of the expected length: for 40000 samples, 400 more or fewer
    // still pass.
    EXPECT_NEAR(static_cast<double>(actual), static_cast<double>(expected), expected * 0.01);
}

// What a device heard, shared with the test after the speaker dropped the device.
struct Recording {
    // Guards every field below, because the speaker may use the device on a thread other than the
    // test's.
    std::mutex mutex;
    std::vector<std::size_t> opened;  // samples written per device, in order of opening
    std::uint32_t sampleRate = 0;
    int flushes = 0;
    int drains = 0;
    // Counted when a device is destroyed, so tests wait on it to learn that the speaker has let go
    // of the device.
    int closed = 0;

    // Takes the lock itself, so it must not be called with the mutex held, nor from a predicate
    // given to waitFor.
    std::size_t total() {
        std::lock_guard lock(mutex);
        std::size_t sum = 0;
        for (auto n : opened) sum += n;
        return sum;
    }
    // Looks every 5 ms until the predicate holds or the limit passes. The predicate runs with the
    // mutex held and may read the fields directly; the lock is released before each sleep so that
    // the device can go on recording.
    template <typename Predicate>
    bool waitFor(Predicate predicate, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (predicate()) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        // One last look, for a change made during the final sleep.
        std::lock_guard lock(mutex);
        return predicate();
    }
};

// Plays at `speed` times real time, as a sound card paces the writer.
class RecordingOutput final : public AudioOutput {
public:
    RecordingOutput(std::shared_ptr<Recording> recording, std::uint32_t rate, double speed)
        : recording_(std::move(recording)), rate_(rate), speed_(speed) {
        std::lock_guard lock(recording_->mutex);
        recording_->opened.push_back(0);
        recording_->sampleRate = rate;
        // An index and not a reference, since opening another device can move the vector's
        // elements.
        index_ = recording_->opened.size() - 1;
    }
    ~RecordingOutput() override {
        std::lock_guard lock(recording_->mutex);
        ++recording_->closed;
    }
    bool write(std::span<const std::int16_t> samples) override {
        {
            std::lock_guard lock(recording_->mutex);
            recording_->opened[index_] += samples.size();
        }
        // With speed 4 and a rate of 22050, a block of 22050 samples takes a quarter of a second.
        // Speed 0 means no pacing and would otherwise divide by zero. The sleep happens outside
        // the lock, so the test can read the counts meanwhile.
        if (speed_ > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(samples.size() / (rate_ * speed_)));
        return true;
    }
    void drain() override {
        std::lock_guard lock(recording_->mutex);
        ++recording_->drains;
    }
    void flush() override {
        std::lock_guard lock(recording_->mutex);
        ++recording_->flushes;
    }

private:
    std::shared_ptr<Recording> recording_;
    std::uint32_t rate_;
    double speed_;
    std::size_t index_ = 0;
};

// Each call of the factory makes a new device, and all of them write to the same recording.
AudioOutputFactory recordingDevice(std::shared_ptr<Recording> recording, double speed) {
    return [recording, speed](std::uint32_t rate) -> std::unique_ptr<AudioOutput> {
        return std::make_unique<RecordingOutput>(recording, rate, speed);
    };
}

TEST(SpeechSynthesis, ASentenceBecomesAudibleSamples) {
    const SynthesizedSpeech speech = synthesizeSpeech(kSentence);
    ASSERT_GT(speech.sampleRate, 8000u);
    const double seconds = static_cast<double>(speech.samples.size()) / speech.sampleRate;
    EXPECT_GT(seconds, 0.5);
    EXPECT_LT(seconds, 15.0);
    // Compared by absolute value, because samples swing below zero as well as above.
    const auto loudest = std::max_element(speech.samples.begin(), speech.samples.end(),
                                          [](auto a, auto b) { return std::abs(a) < std::abs(b); });
    EXPECT_GT(std::abs(*loudest), 1000);  // not silence
    EXPECT_GT(synthesizeSpeech(kLongText).samples.size(), speech.samples.size());
}

TEST(EspeakSpeaker, SaysTheWholeTextAndLetsTheDeviceFinish) {
    const std::size_t expected = synthesizeSpeech(kSentence).samples.size();
    auto recording = std::make_shared<Recording>();
    {
        EspeakSpeaker speaker(recordingDevice(recording, 0));
        speaker.speak(kSentence);
        // Waits while the speaker still exists, so the device is closed by the speech ending and
        // not by the speaker's destructor.
        ASSERT_TRUE(recording->waitFor([&] { return recording->closed == 1; }));
    }
    expectAbout(recording->total(), expected);
    EXPECT_EQ(recording->drains, 1);
    EXPECT_EQ(recording->flushes, 0);
}

TEST(EspeakSpeaker, StopCutsTheSpeechOff) {
    const std::size_t whole = synthesizeSpeech(kLongText).samples.size();
    auto recording = std::make_shared<Recording>();
    // Four times real time keeps the test short but leaves most of the text unsaid when the stop
    // arrives.
    EspeakSpeaker speaker(recordingDevice(recording, 4.0));
    speaker.speak(kLongText);
    // The stop has to hit speech already under way, so the test first waits for samples. The check
    // for an empty list must come first, as the device may not be open yet.
    ASSERT_TRUE(recording->waitFor([&] { return !recording->opened.empty() && recording->opened[0] > 0; }));
    speaker.stop();
    ASSERT_TRUE(recording->waitFor([&] { return recording->closed == 1; }, 2s));  // promptly, not at the end
    EXPECT_LT(recording->total(), whole / 2);
    EXPECT_EQ(recording->flushes, 1);  // what the device still held is dropped
    EXPECT_EQ(recording->drains, 0);
}

TEST(EspeakSpeaker, ANewTextReplacesTheOneBeingSaid) {
    const std::size_t shortText = synthesizeSpeech(kSentence).samples.size();
    auto recording = std::make_shared<Recording>();
    EspeakSpeaker speaker(recordingDevice(recording, 4.0));
    speaker.speak(kLongText);
    ASSERT_TRUE(recording->waitFor([&] { return !recording->opened.empty() && recording->opened[0] > 0; }));
    speaker.speak(kSentence);
    // Two closings: the device of the text that was cut off and the device of the text that
    // replaced it.
    ASSERT_TRUE(recording->waitFor([&] { return recording->closed == 2; }));
    // The speaker is still alive here, so the fields are read under the lock. It can be taken only
    // after waitFor, which locks the same mutex.
    std::lock_guard lock(recording->mutex);
    EXPECT_EQ(recording->opened.size(), 2u);
    expectAbout(recording->opened[1], shortText);
    // The flush belongs to the text cut off and the drain to the one said to its end.
    EXPECT_EQ(recording->flushes, 1);
    EXPECT_EQ(recording->drains, 1);
}

TEST(EspeakSpeaker, WithoutADeviceNothingIsSpokenAndNothingFails) {
    int asked = 0;
    {
        EspeakSpeaker speaker([&](std::uint32_t) -> std::unique_ptr<AudioOutput> {
            ++asked;
            return nullptr;
        });
        speaker.speak(kSentence);
        std::this_thread::sleep_for(200ms);
        speaker.stop();
        // Spoken right before the destructor, which must also end cleanly with a text just handed
        // over.
        speaker.speak(kSentence);
    }  // joins without hanging
    // Not an exact count: the second text may or may not have reached the factory before the
    // speaker was destroyed.
    EXPECT_GE(asked, 1);

    // The real device where this runs: on a machine without sound this says nothing, silently.
    EspeakSpeaker real;
    real.speak("Harbinode");
    real.stop();
}

}  // namespace
}  // namespace harbinode
