// olmardc-svc's log: one line per event, with the UTC time, to a log file (appended, flushed
// line by line) and, in a console, to the terminal. Lines carry text a device chose (its
// strings): control characters are shown escaped, so that no device can forge a line.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "service_protocol/win32_support.h"

namespace olmardc::svc {

class Log {
public:
    // Console receives each line as written to the file (without the time), or nothing.
    explicit Log(std::function<void(const std::string&)> console = {});
    // Opens File for appending; false (Error says why) when it cannot be opened.
    bool Open(const std::filesystem::path& file, std::string* error);
    void Write(const std::string& line);

private:
    std::function<void(const std::string&)> console_;
    std::optional<std::ofstream> file_;
    service_protocol::Lock lock_;  // one line at a time, from any of the service's threads
};

// The line as it may be shown: control characters and DEL as \xNN.
std::string Printable(const std::string& line);

}  // namespace olmardc::svc
