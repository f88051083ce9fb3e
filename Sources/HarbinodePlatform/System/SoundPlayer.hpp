#pragma once
// Plays one of the system's named alert sounds ("Basso", "Pop", "Glass", "Sosumi").
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // Starts the sound and returns; an unknown name, or no way to play it, does nothing. Never throws.
    virtual void play(std::string_view name) = 0;
};

// Plays the freedesktop sound that stands for the name with paplay or pw-play when one is on the
// environment's PATH and the sound file exists; otherwise nothing happens.
class SystemSoundPlayer : public SoundPlayer {
public:
    explicit SystemSoundPlayer(std::map<std::string, std::string> environment,
                               std::string soundFolder = "/usr/share/sounds/freedesktop/stereo");
    void play(std::string_view name) override;

    // The sound file standing for a name, absent for a name it does not know.
    std::optional<std::string> soundFile(std::string_view name) const;

private:
    std::map<std::string, std::string> environment_;
    std::string soundFolder_;
};

}  // namespace harbinode
