#pragma once
// Reading a short text aloud. On Linux espeak-ng (its library, default English voice and rate) into the
// default audio device. Without an audio device nothing is spoken and nothing fails.
#include "HarbinodePlatform/Desktop/AudioOutput.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace harbinode {

class Speaker {
public:
    virtual ~Speaker() = default;
    // Cuts off whatever is being said and starts saying `text`; returns at once.
    virtual void speak(const std::string& text) = 0;
    // Cuts off whatever is being said; returns at once.
    virtual void stop() = 0;
};

class EspeakSpeaker final : public Speaker {
public:
    // A device is opened for each text and closed when it has been said; tests pass a recording output.
    explicit EspeakSpeaker(AudioOutputFactory openOutput = openDefaultAudioOutput);
    ~EspeakSpeaker() override;  // cuts off speech and waits for the speaking thread

    void speak(const std::string& text) override;
    void stop() override;

private:
    void run();
    void sayOne(const std::string& text, std::uint64_t generation);
    bool cancelled(std::uint64_t generation) const { return generation_.load() != generation; }

    AudioOutputFactory openOutput_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::string> next_;
    bool quitting_ = false;
    std::atomic<std::uint64_t> generation_{0};
    std::thread thread_;
};

class SpeechError : public std::runtime_error {
public:
    SpeechError() : std::runtime_error("Speech couldn't be synthesized.") {}
};

struct SynthesizedSpeech {
    std::vector<std::int16_t> samples;  // mono
    std::uint32_t sampleRate = 0;
};

// The whole text as audio, with the voice the speaker uses. Throws SpeechError.
SynthesizedSpeech synthesizeSpeech(const std::string& text);

}  // namespace harbinode
