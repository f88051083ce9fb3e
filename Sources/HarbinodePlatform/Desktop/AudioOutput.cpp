/*
 * Plays mono 16-bit samples through a pcaudiolib device. The opening function wraps the device
 * only once it is open, so writing, draining and flushing need no state check.
 */
#include "HarbinodePlatform/Desktop/AudioOutput.hpp"

#include <pcaudiolib/audio.h>

namespace harbinode {

namespace {

class PcAudioOutput final : public AudioOutput {
public:
    // Takes over an object that is already open; the destructor closes and destroys it.
    explicit PcAudioOutput(audio_object* object) : object_(object) {}
    ~PcAudioOutput() override {
        audio_object_close(object_);
        audio_object_destroy(object_);
    }

    bool write(std::span<const std::int16_t> samples) override {
        // The length goes in bytes, not samples: 100 samples are passed as 200.
        return audio_object_write(object_, samples.data(), samples.size_bytes()) == 0;
    }
    void drain() override { audio_object_drain(object_); }
    void flush() override { audio_object_flush(object_); }

private:
    audio_object* object_;
};

}  // namespace

std::unique_ptr<AudioOutput> openDefaultAudioOutput(std::uint32_t sampleRate) {
    audio_object* object = create_audio_device_object(nullptr, "Harbinode", "Spoken status");
    if (!object) return nullptr;
    // Not wrapped yet, so a failed open must destroy the object here.
    if (audio_object_open(object, AUDIO_OBJECT_FORMAT_S16LE, sampleRate, 1) != 0) {
        audio_object_destroy(object);
        return nullptr;
    }
    return std::make_unique<PcAudioOutput>(object);
}

}  // namespace harbinode
