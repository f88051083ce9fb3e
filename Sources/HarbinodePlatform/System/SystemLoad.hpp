#pragma once
// What the load report measures on this machine: heat, power, load average, processors, free disk and
// the process listing.
#include "HarbinodePlatform/System/Process.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace harbinode {

struct PowerSourceState {
    bool onBattery = false;
    std::optional<int> batteryPercent;
};

class SystemLoad {
public:
    virtual ~SystemLoad() = default;
    // 0 nominal, 1 fair, 2 serious, 3 critical.
    virtual int thermalState() = 0;
    // The 1-minute load average; absent when the system reports no sample.
    virtual std::optional<double> loadAverage() = 0;
    virtual int activeProcessorCount() = 0;
    // Bytes available to this user on the volume holding the home folder; absent when unknown.
    virtual std::optional<std::int64_t> availableDiskBytes() = 0;
    virtual PowerSourceState powerSource() = 0;
    // Every process's full command line, one per line; absent when the listing cannot be started.
    virtual std::optional<std::string> processListing() = 0;
};

// Linux: /sys/class/thermal and /sys/class/power_supply under `sysRoot`, getloadavg, online processors,
// statvfs of the home folder, and "/bin/ps -Ao command=" (standard error to /dev/null).
class LinuxSystemLoad : public SystemLoad {
public:
    LinuxSystemLoad(ProcessRunner& runner, std::string homeFolder, std::string sysRoot = "/sys");

    int thermalState() override;
    std::optional<double> loadAverage() override;
    int activeProcessorCount() override;
    std::optional<std::int64_t> availableDiskBytes() override;
    PowerSourceState powerSource() override;
    std::optional<std::string> processListing() override;

private:
    ProcessRunner& runner_;
    std::string home_;
    std::string sysRoot_;
};

// The current user's home folder ($HOME, else the user database through the name service); empty when neither
// answers. Defined beside currentLoginName, so a program that never calls it links no name service.
std::string currentHomeFolder();
// The same without the name service, for the statically linked agent: $HOME (sshd always sets it), else the
// real user's entry in the password file itself.
std::string homeFolderWithoutNameService(const std::string& passwordFile = "/etc/passwd");

}  // namespace harbinode
