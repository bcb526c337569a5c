#include "olmardc-svc/install.h"

#include <setupapi.h>

#include <algorithm>
#include <cstring>

namespace olmardc::svc {
namespace {

// The USB setup class, {36fc9e60-c465-11cf-8056-444553540000}.
constexpr GUID kUsbClass = {
    0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr const WCHAR* kUpperFilters = TEXT("UpperFilters");

WCHAR Folded(WCHAR c)
{
    return c >= 'a' && c <= 'z' ? WCHAR(c - 'a' + 'A') : c;
}

bool SameName(const WString& a, const WString& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](WCHAR x, WCHAR y) {
               return Folded(x) == Folded(y);
           });
}

std::string Narrow(const WString& text)
{
    std::string out;
    for (WCHAR c : text) {
        out += c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    return out;
}

Outcome Failed(DWORD error, const std::string& what)
{
    return Outcome{error, what + ": " + ErrorText(error), false};
}

// Closes a registry key or service handle at the end of a scope.
struct KeyCloser {
    HKEY key;
    ~KeyCloser() { RegCloseKey(key); }
};
struct ServiceCloser {
    SC_HANDLE handle;
    ~ServiceCloser()
    {
        if (handle != nullptr) {
            CloseServiceHandle(handle);
        }
    }
};

// Reads UpperFilters of the open class key: the list (empty when absent) or a failure that
// names why the value is left alone.
Outcome ReadFilters(HKEY key, std::vector<WString>* list)
{
    std::vector<BYTE> data;
    DWORD type = REG_NONE;
    // Another installer may grow the value between the two calls: ask again while it does.
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = DWORD(data.size());
        LSTATUS status = RegQueryValueExW(key, kUpperFilters, nullptr, &type,
                                          data.empty() ? nullptr : data.data(), &size);
        if (status == ERROR_FILE_NOT_FOUND) {
            list->clear();
            return Outcome{};
        }
        if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && data.empty() && size != 0)) {
            data.resize(size);
            continue;
        }
        if (status != ERROR_SUCCESS) {
            return Failed(DWORD(status), "reading the USB class's UpperFilters failed");
        }
        data.resize(size);
        if (type != REG_MULTI_SZ) {
            return Outcome{ERROR_INVALID_DATA,
                           "the USB class's UpperFilters is of type " + std::to_string(type) +
                               ", not REG_MULTI_SZ: left as it is; repair it by hand",
                           false};
        }
        auto parsed = ParseMultiString(data);
        if (!parsed) {
            return Outcome{ERROR_INVALID_DATA,
                           "the USB class's UpperFilters is not a well-formed list of names: "
                           "left as it is; repair it by hand",
                           false};
        }
        *list = std::move(*parsed);
        return Outcome{};
    }
    return Outcome{ERROR_MORE_DATA, "the USB class's UpperFilters kept changing while read", false};
}

Outcome WriteFilters(HKEY key, const std::vector<WString>& list)
{
    LSTATUS status;
    if (list.empty()) {
        status = RegDeleteValueW(key, kUpperFilters);
        if (status == ERROR_FILE_NOT_FOUND) {
            status = ERROR_SUCCESS;
        }
    } else {
        std::vector<BYTE> bytes = MultiStringBytes(list);
        status =
            RegSetValueExW(key, kUpperFilters, 0, REG_MULTI_SZ, bytes.data(), DWORD(bytes.size()));
    }
    return status == ERROR_SUCCESS
               ? Outcome{}
               : Failed(DWORD(status), "writing the USB class's UpperFilters failed");
}

Outcome EditClassFilters(const WString& service, bool add)
{
    HKEY key = SetupDiOpenClassRegKeyExW(&kUsbClass, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                         DIOCR_INSTALLER, nullptr, nullptr);
    if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) {
        return Failed(GetLastError(), "opening the USB setup class's registry key failed");
    }
    KeyCloser closer{key};
    std::vector<WString> list;
    if (Outcome read = ReadFilters(key, &list); !read.Ok()) {
        return read;
    }
    bool changed = add ? AddFilter(&list, service) : RemoveFilter(&list, service);
    const std::string name = Narrow(service);
    if (!changed) {
        return Outcome{ERROR_SUCCESS,
                       add ? name + " is already an upper filter of the USB class"
                           : name + " is not an upper filter of the USB class",
                       false};
    }
    if (Outcome written = WriteFilters(key, list); !written.Ok()) {
        return written;
    }
    return Outcome{ERROR_SUCCESS,
                   add ? name + " added to the USB class's upper filters"
                       : name + " removed from the USB class's upper filters",
                   true};
}

WString Quoted(const WString& text)
{
    WString out;
    out += WCHAR('"');
    out += text;
    out += WCHAR('"');
    return out;
}

WString Wide(const char* text)
{
    WString out;
    for (; *text != '\0'; ++text) {
        out += WCHAR(*text);
    }
    return out;
}

}  // namespace

std::optional<std::vector<WString>> ParseMultiString(const std::vector<BYTE>& data)
{
    if (data.size() % sizeof(WCHAR) != 0) {
        return std::nullopt;
    }
    std::vector<WCHAR> units(data.size() / sizeof(WCHAR));
    if (!data.empty()) {
        std::memcpy(units.data(), data.data(), data.size());
    }
    std::vector<WString> list;
    size_t at = 0;
    while (at < units.size()) {
        size_t end = at;
        while (end < units.size() && units[end] != 0) {
            ++end;
        }
        if (end == at) {
            // The empty string ends the list: anything after it is no part of the list.
            bool rest =
                std::any_of(units.begin() + long(at), units.end(), [](WCHAR c) { return c != 0; });
            return rest ? std::nullopt : std::optional(list);
        }
        list.emplace_back(units.begin() + long(at), units.begin() + long(end));
        at = end + 1;
    }
    return list;
}

std::vector<BYTE> MultiStringBytes(const std::vector<WString>& list)
{
    WString joined;
    for (const WString& s : list) {
        joined += s;
        joined += WCHAR(0);
    }
    joined += WCHAR(0);
    std::vector<BYTE> bytes(joined.size() * sizeof(WCHAR));
    std::memcpy(bytes.data(), joined.data(), bytes.size());
    return bytes;
}

bool AddFilter(std::vector<WString>* list, const WString& filter)
{
    if (std::any_of(list->begin(), list->end(),
                    [&](const WString& s) { return SameName(s, filter); })) {
        return false;
    }
    list->push_back(filter);
    return true;
}

bool RemoveFilter(std::vector<WString>* list, const WString& filter)
{
    return std::erase_if(*list, [&](const WString& s) { return SameName(s, filter); }) != 0;
}

std::string ErrorText(DWORD error)
{
    const char* text;
    switch (error) {
    case ERROR_SUCCESS:
        text = "done";
        break;
    case ERROR_FILE_NOT_FOUND:
        text = "not found";
        break;
    case ERROR_ACCESS_DENIED:
        text = "access denied: run it as an administrator";
        break;
    case ERROR_INVALID_HANDLE:
        text = "invalid handle";
        break;
    case ERROR_INVALID_DATA:
        text = "invalid data";
        break;
    case ERROR_INVALID_PARAMETER:
        text = "invalid parameter";
        break;
    case ERROR_SERVICE_DOES_NOT_EXIST:
        text = "no such service";
        break;
    case ERROR_SERVICE_EXISTS:
        text = "the service exists already";
        break;
    case ERROR_SERVICE_MARKED_FOR_DELETE:
        text = "the service is marked for deletion: close every program that holds it (the "
               "Services console) or restart, then try again";
        break;
    case ERROR_INVALID_CLASS:
        text = "no such setup class on this machine";
        break;
    default:
        text = "failed";
        break;
    }
    return std::string(text) + " (error " + std::to_string(error) + ")";
}

Outcome AddClassUpperFilter(const WString& service)
{
    return EditClassFilters(service, true);
}

Outcome RemoveClassUpperFilter(const WString& service)
{
    return EditClassFilters(service, false);
}

WString ServiceCommandLine(const InstallOptions& options)
{
    WString line = Quoted(options.image) + Wide(" service --rules ") + Quoted(options.rules);
    if (!options.log.empty()) {
        line += Wide(" --log ") + Quoted(options.log);
    }
    return line;
}

Outcome Install(const InstallOptions& options)
{
    SC_HANDLE manager =
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr) {
        return Failed(GetLastError(), "opening the service control manager failed");
    }
    ServiceCloser managerCloser{manager};

    // The driver package first: its service is what the filter list names.
    SC_HANDLE driver = OpenServiceW(manager, kDriverService, SERVICE_QUERY_STATUS);
    if (driver == nullptr) {
        DWORD error = GetLastError();
        return Outcome{error,
                       error == ERROR_SERVICE_DOES_NOT_EXIST
                           ? "the driver's service olmar_dev_ctrl is not installed: install the "
                             "driver package (olmardc.inf) first; nothing was changed"
                           : "opening the driver's service failed: " + ErrorText(error),
                       false};
    }
    CloseServiceHandle(driver);

    std::string done;
    bool created = false;
    SC_HANDLE service = CreateServiceW(
        manager, kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, ServiceCommandLine(options).c_str(), nullptr,
        nullptr, nullptr, nullptr, nullptr);
    if (service != nullptr) {
        created = true;
        done = "service olmardc-svc created";
        SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(
            TEXT("Answers the olmar device-control driver's questions about USB devices by the "
                 "rules in its rules file."))};
        ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description);
    } else if (GetLastError() == ERROR_SERVICE_EXISTS) {
        done = "service olmardc-svc is already installed (its settings are left as they are)";
        service = OpenServiceW(manager, kServiceName, DELETE);
    } else {
        return Failed(GetLastError(), "creating the service olmardc-svc failed");
    }
    ServiceCloser serviceCloser{service};

    Outcome filter = AddClassUpperFilter(kDriverService);
    if (!filter.Ok()) {
        if (created && service != nullptr) {
            DeleteService(service);  // leave the machine as it was
            filter.message += "; the service created in this run was removed again";
        }
        return filter;
    }
    return Outcome{ERROR_SUCCESS, done + "; " + filter.message, created || filter.changed};
}

Outcome Uninstall()
{
    Outcome filter = RemoveClassUpperFilter(kDriverService);
    if (!filter.Ok()) {
        return filter;  // the service stays, so the machine is as it was
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return Failed(GetLastError(),
                      filter.message + "; opening the service control manager failed");
    }
    ServiceCloser managerCloser{manager};
    SC_HANDLE service =
        OpenServiceW(manager, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (service == nullptr) {
        DWORD error = GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            return Outcome{ERROR_SUCCESS, filter.message + "; service olmardc-svc is not installed",
                           filter.changed};
        }
        return Failed(error, filter.message + "; opening the service olmardc-svc failed");
    }
    ServiceCloser serviceCloser{service};
    SERVICE_STATUS status{};
    std::string stopped;
    if (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED &&
        ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        stopped = "service olmardc-svc stopped; ";
    }
    if (!DeleteService(service)) {
        DWORD error = GetLastError();
        if (error != ERROR_SERVICE_MARKED_FOR_DELETE) {
            return Failed(error, filter.message + "; " + stopped + "deleting the service failed");
        }
    }
    return Outcome{ERROR_SUCCESS, filter.message + "; " + stopped + "service olmardc-svc deleted",
                   true};
}

}  // namespace olmardc::svc
