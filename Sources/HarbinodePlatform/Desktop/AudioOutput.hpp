#pragma once
// Where synthesized speech goes: 16-bit mono PCM written in chunks as it is made.
// On Linux the desktop's sound server or ALSA through pcaudiolib (the library espeak-ng itself plays with).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace harbinode {

// Not thread-safe: one thread makes every call (the sound libraries below are not either).
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Blocks while the device's buffer is full; false when the device failed.
    virtual bool write(std::span<const std::int16_t> samples) = 0;
    // Waits until what was written has been heard.
    virtual void drain() = 0;
    // Drops what was written but not yet heard, at once.
    virtual void flush() = 0;
};

// Opens the default device for mono S16LE at `sampleRate`; absent when there is none (headless, no sound server).
using AudioOutputFactory = std::function<std::unique_ptr<AudioOutput>(std::uint32_t sampleRate)>;

std::unique_ptr<AudioOutput> openDefaultAudioOutput(std::uint32_t sampleRate);

}  // namespace harbinode
