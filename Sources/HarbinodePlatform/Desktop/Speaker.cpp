#include "HarbinodePlatform/Desktop/Speaker.hpp"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

#include <chrono>
#include <functional>
#include <span>

namespace harbinode {

namespace {

using Sink = std::function<bool(std::span<const std::int16_t>)>;  // false stops the synthesis

// espeak-ng keeps one engine per process: every use goes through this lock.
std::mutex& engineMutex() {
    static std::mutex mutex;
    return mutex;
}

int deliverSamples(short* wave, int count, espeak_EVENT* events) {
    if (!events || !events->user_data) return 0;
    auto& sink = *static_cast<Sink*>(events->user_data);
    if (!wave || count <= 0) return 0;
    return sink(std::span<const std::int16_t>(wave, static_cast<std::size_t>(count))) ? 0 : 1;
}

// The sample rate, or absent when the engine cannot start (its data missing). Caller holds engineMutex().
std::optional<std::uint32_t> engine() {
    static std::optional<std::uint32_t> rate = [] () -> std::optional<std::uint32_t> {
        espeak_ng_InitializePath(nullptr);
        if (espeak_ng_Initialize(nullptr) != ENS_OK) return std::nullopt;
        if (espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 100, nullptr) != ENS_OK) return std::nullopt;
        if (espeak_ng_SetVoiceByName("en") != ENS_OK) return std::nullopt;
        espeak_SetSynthCallback(deliverSamples);
        const int sampleRate = espeak_ng_GetSampleRate();
        if (sampleRate <= 0) return std::nullopt;
        return static_cast<std::uint32_t>(sampleRate);
    }();
    return rate;
}

// Runs the whole synthesis, handing chunks to `sink` as they are made. Caller holds engineMutex().
bool synthesize(const std::string& text, Sink& sink) {
    return espeak_ng_Synthesize(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
                                &sink) == ENS_OK;
}

}  // namespace

EspeakSpeaker::EspeakSpeaker(AudioOutputFactory openOutput)
    : openOutput_(std::move(openOutput)), thread_([this] { run(); }) {}

EspeakSpeaker::~EspeakSpeaker() {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
        next_.reset();
        ++generation_;
    }
    wake_.notify_all();
    thread_.join();
}

void EspeakSpeaker::speak(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        next_ = text;
        ++generation_;
    }
    wake_.notify_all();
}

void EspeakSpeaker::stop() {
    {
        std::lock_guard lock(mutex_);
        next_.reset();
        ++generation_;
    }
    wake_.notify_all();
}

void EspeakSpeaker::run() {
    for (;;) {
        std::string text;
        std::uint64_t generation = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return quitting_ || next_.has_value(); });
            if (quitting_) return;
            text = std::move(*next_);
            next_.reset();
            generation = generation_.load();
        }
        sayOne(text, generation);
    }
}

void EspeakSpeaker::sayOne(const std::string& text, std::uint64_t generation) {
    using Clock = std::chrono::steady_clock;
    std::lock_guard engineLock(engineMutex());
    const auto sampleRate = engine();
    if (!sampleRate || cancelled(generation)) return;
    std::unique_ptr<AudioOutput> output = openOutput_ ? openOutput_(*sampleRate) : nullptr;
    if (!output) return;  // no device: silence, as promised

    std::uint64_t written = 0;
    std::optional<Clock::time_point> started;
    bool failed = false;
    Sink sink = [&](std::span<const std::int16_t> samples) {
        if (cancelled(generation)) return false;
        if (!started) started = Clock::now();
        if (!output->write(samples)) {
            failed = true;
            return false;
        }
        written += samples.size();
        return true;
    };
    synthesize(text, sink);

    // The device plays on while we wait; a stop in that time must still cut it off, so the wait is ours
    // (woken by stop) and the device's own drain comes only when little is left.
    if (started && !failed) {
        const auto heard = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(written) / *sampleRate));
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, *started + heard, [&] { return quitting_ || cancelled(generation); });
    }
    if (cancelled(generation) || failed)
        output->flush();
    else
        output->drain();
}

SynthesizedSpeech synthesizeSpeech(const std::string& text) {
    std::lock_guard engineLock(engineMutex());
    const auto sampleRate = engine();
    if (!sampleRate) throw SpeechError();
    SynthesizedSpeech speech;
    speech.sampleRate = *sampleRate;
    Sink sink = [&](std::span<const std::int16_t> samples) {
        speech.samples.insert(speech.samples.end(), samples.begin(), samples.end());
        return true;
    };
    if (!synthesize(text, sink)) throw SpeechError();
    return speech;
}

}  // namespace harbinode
