// olmardc-svc install / uninstall: the service of this program, and the driver's service name
// in the USB setup class's UpperFilters, edited the way Microsoft documents for a class filter
// installed by an application (through SetupDiOpenClassRegKeyExW, DIOCR_INSTALLER). Every
// other filter in the list keeps its place; running either twice changes nothing more. The
// driver package itself (olmardc.sys and its kernel service olmar_dev_ctrl) is the INF's.
//
// Written against the Win32 API only: the same source builds for Windows and for the
// simulated machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace olmardc::svc {

using WString = std::basic_string<WCHAR>;

inline constexpr const WCHAR* kDriverService = TEXT("olmar_dev_ctrl");
inline constexpr const WCHAR* kServiceName = TEXT("olmardc-svc");
inline constexpr const WCHAR* kServiceDisplayName = TEXT("olmar device control policy");

// The list of a REG_MULTI_SZ value. Nothing for data that is not one: an odd byte count, or
// text after the empty string that ends the list (rewriting such a value would lose it).
// Data without its final terminators, as RegQueryValueEx can return it, reads as the list.
std::optional<std::vector<WString>> ParseMultiString(const std::vector<BYTE>& data);
std::vector<BYTE> MultiStringBytes(const std::vector<WString>& list);
// Service names compare without regard to case; "true" when Filter was added.
bool AddFilter(std::vector<WString>* list, const WString& filter);
bool RemoveFilter(std::vector<WString>* list, const WString& filter);

// What a step did, for the person running the installer.
struct Outcome {
    DWORD error = ERROR_SUCCESS;  // the Win32 error of the call that failed
    std::string message;          // what was done, or what failed and why
    bool changed = false;
    bool Ok() const { return error == ERROR_SUCCESS; }
};

// "access denied (error 5)": the errors an installer meets, in words.
std::string ErrorText(DWORD error);

// The USB setup class's UpperFilters with Service added at the end (the top of the stack),
// or removed. An absent value is an empty list; a value of another type, or one that is not a
// well-formed list, is left as it is and the step fails. An empty list is removed.
Outcome AddClassUpperFilter(const WString& service);
Outcome RemoveClassUpperFilter(const WString& service);

struct InstallOptions {
    WString image;  // this program's path, quoted into the service's command line
    WString rules;  // the rules file the service reads
    WString log;    // its log file
};

// Creates this program's service (automatic start, LocalSystem), then adds the filter. The
// driver's kernel service must exist first: a class filter whose service is missing keeps
// every USB controller from starting, keyboards included. A service created in this run is
// removed again when the filter cannot be added.
Outcome Install(const InstallOptions& options);
// Removes the filter first (so that no new stack asks for it), then stops and deletes this
// program's service. The driver package stays until it is removed with its INF.
Outcome Uninstall();

// The command line the service is installed with.
WString ServiceCommandLine(const InstallOptions& options);

}  // namespace olmardc::svc
