/*
 * Maps an alert name to a freedesktop sound file, checks that the file is there, then starts the
 * first player found on PATH, detached. Each missing piece ends the attempt quietly.
 */
#include "HarbinodePlatform/System/SoundPlayer.hpp"

#include "HarbinodePlatform/System/DetachedProcess.hpp"

#include <sys/stat.h>

namespace harbinode {

SystemSoundPlayer::SystemSoundPlayer(std::map<std::string, std::string> environment, std::string soundFolder)
    : environment_(std::move(environment)), soundFolder_(std::move(soundFolder)) {}

std::optional<std::string> SystemSoundPlayer::soundFile(std::string_view name) const {
    // The closest freedesktop sounds to the macOS alert sounds.
    static const std::map<std::string, std::string, std::less<>> files = {
        {"Basso", "dialog-error.oga"},
        {"Pop", "message.oga"},
        {"Glass", "complete.oga"},
        {"Sosumi", "dialog-warning.oga"},
    };
    auto found = files.find(name);
    if (found == files.end()) return std::nullopt;
    return soundFolder_ + "/" + found->second;
}

void SystemSoundPlayer::play(std::string_view name) {
    auto file = soundFile(name);
    if (!file) return;
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file passes while a folder does not.
    if (::stat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    auto path = environment_.find("PATH");
    // Without a PATH entry the lookup gets an empty search path.
    std::string_view pathValue = path == environment_.end() ? std::string_view{} : path->second;
    auto player = findProgramOnPath("paplay", pathValue);
    if (!player) player = findProgramOnPath("pw-play", pathValue);  // aplay cannot decode Ogg
    if (!player) return;
    // The outcome is ignored, as callers are promised no report.
    launchDetached(*player, {*file}, environment_, std::chrono::milliseconds(0));
}

}  // namespace harbinode
