// olmardc-svc, the policy service as a program: in a console (`run`), as a Windows service
// (`service`, what the installed service runs), or installing and removing itself. The same
// source is the Windows program (windows_main.cpp calls Main) and, on the simulated machine, a
// program a test runs on a thread of a simulated process.
//
//   olmardc-svc run --rules FILE [--log FILE]   console; Ctrl+C stops, Ctrl+Break reloads
//   olmardc-svc service --rules FILE [--log FILE]   as the service control manager runs it
//   olmardc-svc install [--rules FILE] [--log FILE]   (administrator)
//   olmardc-svc uninstall                             (administrator)
//   olmardc-svc --help | --version
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "olmardc-svc/install.h"

namespace olmardc::svc {

// Where the program writes what a person reads at a terminal.
struct Terminal {
    std::function<void(const std::string&)> out;  // lines for standard output
    std::function<void(const std::string&)> err;  // lines for standard error
};

// Exit status: 0 done, 1 failed while running (the driver could not be reached, the service
// manager refused), 2 bad arguments or a bad rules file.
// Image is this program's own path (for install).
int Main(const std::vector<WString>& args, const WString& image, const Terminal& terminal);

std::string Utf8(const WString& text);
WString Wide(const std::string& utf8);

}  // namespace olmardc::svc
