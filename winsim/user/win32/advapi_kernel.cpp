// The kernel side of the registry, setup-class and service-manager functions: keys of the
// simulated hive behind handles of the calling process, and the service control manager's
// records. See <winreg.h> and <winsvc.h> for what is modelled.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "cm/hive.h"
#include "ps/process.h"
#include "advapi_bridge.h"
#include "winsim/pnp.h"
#include "winsim/text.h"
#include "winsim/win32_services.h"

namespace winsim::win32::detail {
namespace {

// Win32 error codes this file returns (winerror.h's values; that header is not visible here).
constexpr Error kOk = 0, kFileNotFound = 2, kAccessDenied = 5, kInvalidHandle = 6,
                kInvalidData = 13, kInvalidParameter = 87, kInvalidName = 123, kKeyDeleted = 1018,
                kInvalidServiceControl = 1052, kServiceAlreadyRunning = 1056,
                kServiceDisabled = 1058, kServiceDoesNotExist = 1060,
                kServiceCannotAcceptCtrl = 1061, kServiceNotActive = 1062,
                kFailedServiceControllerConnect = 1063, kServiceMarkedForDelete = 1072,
                kServiceExists = 1073, kDuplicateServiceName = 1078;

// Predefined keys (HKEY values) and the access rights of keys.
constexpr uintptr_t kHkeyLocalMachine = uintptr_t(intptr_t(int32_t(0x80000002)));
constexpr uintptr_t kHkeyUsers = uintptr_t(intptr_t(int32_t(0x80000003)));
constexpr uintptr_t kPredefinedFirst = uintptr_t(intptr_t(int32_t(0x80000000)));
constexpr uintptr_t kPredefinedLast = uintptr_t(intptr_t(int32_t(0x80000060)));
constexpr uint32_t kKeyQueryValue = 0x1, kKeySetValue = 0x2, kKeyCreateSubKey = 0x4,
                   kKeyCreateLink = 0x20, kKeyRead = 0x20019, kKeyWrite = 0x20006,
                   kKeyAllAccess = 0xF003F, kDelete = 0x10000, kWriteDac = 0x40000,
                   kWriteOwner = 0x80000, kGenericRead = 0x80000000, kGenericWrite = 0x40000000,
                   kGenericExecute = 0x20000000, kGenericAll = 0x10000000,
                   kMaximumAllowed = 0x02000000, kWow64 = 0x300, kSynchronize = 0x100000;
constexpr uint32_t kKeyWriteRights =
    kKeySetValue | kKeyCreateSubKey | kKeyCreateLink | kDelete | kWriteDac | kWriteOwner;

bool Privileged()
{
    return ps::CurrentProcess().Token().kind != se::TokenKind::User;
}

bool IsPredefined(void* key)
{
    auto value = reinterpret_cast<uintptr_t>(key);
    return value >= kPredefinedFirst && value <= kPredefinedLast;
}

// Generic rights mapped to the key's specific ones, as the key object type maps them.
uint32_t MapKeyAccess(uint32_t desired)
{
    uint32_t mapped = desired & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll |
                                  kMaximumAllowed | kWow64 | kSynchronize);
    mapped |= (desired & (kGenericRead | kGenericExecute)) ? kKeyRead : 0;
    mapped |= (desired & kGenericWrite) ? kKeyWrite : 0;
    if (desired & (kGenericAll | kMaximumAllowed)) {
        mapped |= Privileged() ? kKeyAllAccess : kKeyRead;
    }
    return mapped;
}

// The default descriptors of the machine hive: readable by all, writable by LocalSystem and
// administrators. The user hive is its users' own.
bool Allowed(const cm::Key& key, uint32_t access)
{
    std::u16string path = cm::Upcased(key.Path());
    bool machine = path.rfind(u"\\REGISTRY\\MACHINE", 0) == 0;
    return !machine || Privileged() || (access & kKeyWriteRights) == 0;
}

// The key behind a handle or predefined value, and what the caller may do with it.
// HiveLock() not held.
Error Resolve(void* handle, std::shared_ptr<cm::Key>* key, uint32_t* granted)
{
    auto value = reinterpret_cast<uintptr_t>(handle);
    if (IsPredefined(handle)) {
        const char16_t* name = value == kHkeyLocalMachine ? u"MACHINE"
                               : value == kHkeyUsers      ? u"USER"
                                                          : nullptr;
        if (name == nullptr) {
            return kInvalidHandle;  // HKEY_CURRENT_USER and the others are not modelled
        }
        std::lock_guard lock(cm::HiveLock());
        NTSTATUS status = cm::Walk(cm::RootKey(), {name}, key);
        *granted = Privileged() ? kKeyAllAccess : kKeyRead;
        return NT_SUCCESS(status) ? kOk : kFileNotFound;
    }
    if (handle == nullptr || ob::IsKernelHandle(handle)) {
        return kInvalidHandle;
    }
    auto entry = ps::CurrentProcess().Handles().Find(handle);
    auto typed = entry ? std::dynamic_pointer_cast<cm::Key>(entry->object) : nullptr;
    if (!typed) {
        return kInvalidHandle;
    }
    *key = std::move(typed);
    *granted = entry->granted;
    return kOk;
}

Error Needing(void* handle, uint32_t needed, std::shared_ptr<cm::Key>* key)
{
    uint32_t granted = 0;
    if (Error e = Resolve(handle, key, &granted)) {
        return e;
    }
    return (granted & needed) == needed ? kOk : kAccessDenied;
}

std::vector<std::u16string_view> PathParts(const char16_t* subKey, Error* error)
{
    std::vector<std::u16string_view> parts;
    std::u16string_view path = subKey == nullptr ? std::u16string_view() : subKey;
    // A trailing backslash names the same key; an empty component does not exist.
    while (!path.empty() && path.back() == u'\\') {
        path.remove_suffix(1);
    }
    *error = path.empty() || NT_SUCCESS(cm::SplitPath(path, &parts)) ? kOk : kInvalidName;
    return parts;
}

Error Insert(std::shared_ptr<cm::Key> key, uint32_t granted, void** handle)
{
    *handle = ps::CurrentProcess().Handles().Insert(std::move(key), granted, false);
    return *handle != nullptr ? kOk : kInvalidHandle;
}

}  // namespace

Error RegOpen(void* root, const char16_t* subKey, uint32_t desired, void** result)
{
    std::shared_ptr<cm::Key> start;
    uint32_t granted = 0;
    if (Error e = Resolve(root, &start, &granted)) {
        return e;
    }
    Error error = kOk;
    auto parts = PathParts(subKey, &error);
    if (error != kOk) {
        return error;
    }
    std::shared_ptr<cm::Key> key;
    {
        std::lock_guard lock(cm::HiveLock());
        if (start->deleted) {
            return kKeyDeleted;
        }
        if (!NT_SUCCESS(cm::Walk(start, parts, &key))) {
            return kFileNotFound;
        }
    }
    uint32_t access = MapKeyAccess(desired);
    if (!Allowed(*key, access)) {
        return kAccessDenied;
    }
    return Insert(std::move(key), access, result);
}

Error RegCreate(void* root, const char16_t* subKey, uint32_t options, uint32_t desired,
                void** result, bool* created)
{
    std::shared_ptr<cm::Key> start;
    uint32_t granted = 0;
    if (Error e = Resolve(root, &start, &granted)) {
        return e;
    }
    Error error = kOk;
    auto parts = PathParts(subKey, &error);
    if (error != kOk) {
        return error;
    }
    uint32_t access = MapKeyAccess(desired);
    std::shared_ptr<cm::Key> key = start;
    *created = false;
    {
        std::lock_guard lock(cm::HiveLock());
        if (start->deleted) {
            return kKeyDeleted;
        }
        for (auto part : parts) {
            auto it = key->subkeys.find(cm::Upcased(part));
            if (it != key->subkeys.end()) {
                key = it->second;
                continue;
            }
            // Creating a subkey is a write to its parent.
            if (!Allowed(*key, kKeyCreateSubKey)) {
                return kAccessDenied;
            }
            key = cm::AddSubkey(*key, part);
            key->isVolatile = (options & 1) != 0;  // REG_OPTION_VOLATILE
            *created = true;
        }
    }
    if (!Allowed(*key, access)) {
        return kAccessDenied;
    }
    return Insert(std::move(key), access, result);
}

Error RegQuery(void* handle, const char16_t* name, uint32_t* type, std::vector<uint8_t>* data)
{
    std::shared_ptr<cm::Key> key;
    if (Error e = Needing(handle, kKeyQueryValue, &key)) {
        return e;
    }
    std::lock_guard lock(cm::HiveLock());
    if (key->deleted) {
        return kKeyDeleted;
    }
    const cm::Value* value = key->FindValue(name == nullptr ? u"" : name);
    if (value == nullptr) {
        return kFileNotFound;
    }
    *type = value->type;
    data->assign(value->data.begin(), value->data.end());
    return kOk;
}

Error RegSet(void* handle, const char16_t* name, uint32_t type, const uint8_t* data, uint32_t size)
{
    std::shared_ptr<cm::Key> key;
    if (Error e = Needing(handle, kKeySetValue, &key)) {
        return e;
    }
    std::u16string valueName = name == nullptr ? u"" : name;
    std::lock_guard lock(cm::HiveLock());
    if (key->deleted) {
        return kKeyDeleted;
    }
    std::vector<UCHAR> bytes(data, data + size);
    if (cm::Value* value = key->FindValue(valueName)) {
        value->type = type;
        value->data = std::move(bytes);
    } else {
        key->values.push_back(cm::Value{std::move(valueName), type, std::move(bytes)});
    }
    key->Touch();
    return kOk;
}

Error RegDeleteValue(void* handle, const char16_t* name)
{
    std::shared_ptr<cm::Key> key;
    if (Error e = Needing(handle, kKeySetValue, &key)) {
        return e;
    }
    std::u16string valueName = name == nullptr ? u"" : name;
    std::lock_guard lock(cm::HiveLock());
    if (key->deleted) {
        return kKeyDeleted;
    }
    bool erased = std::erase_if(key->values, [&](const cm::Value& v) {
                      return cm::NamesEqual(v.name, valueName);
                  }) != 0;
    if (!erased) {
        return kFileNotFound;
    }
    key->Touch();
    return kOk;
}

Error RegClose(void* handle)
{
    if (IsPredefined(handle)) {
        return kOk;
    }
    std::shared_ptr<cm::Key> key;
    uint32_t granted = 0;
    if (Error e = Resolve(handle, &key, &granted)) {
        return e;
    }
    return ps::CurrentProcess().Handles().Close(handle) == ob::HandleTable::CloseResult::Closed
               ? kOk
               : kInvalidHandle;
}

// ---------------------------------------------------------------------------------------
// The service control manager.

namespace {

constexpr uint32_t kScConnect = 0x1, kScCreateService = 0x2, kScEnumerate = 0x4,
                   kScQueryLockStatus = 0x10, kScAllAccess = 0xF003F;
constexpr uint32_t kSvcQueryConfig = 0x1, kSvcQueryStatus = 0x4, kSvcEnumerateDependents = 0x8,
                   kSvcStart = 0x10, kSvcStop = 0x20, kSvcPauseContinue = 0x40,
                   kSvcInterrogate = 0x80, kSvcUserDefinedControl = 0x100, kSvcAllAccess = 0xF01FF,
                   kReadControl = 0x20000;
constexpr uint32_t kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4, kPaused = 7;
constexpr uint32_t kKernelDriver = 1, kFileSystemDriver = 2, kOwnProcess = 0x10,
                   kShareProcess = 0x20, kInteractive = 0x100;
constexpr uint32_t kControlStop = 1, kControlPause = 2, kControlContinue = 3,
                   kControlInterrogate = 4, kControlShutdown = 5, kControlParamChange = 6;
constexpr uint32_t kAcceptStop = 1, kAcceptPauseContinue = 2, kAcceptShutdown = 4,
                   kAcceptParamChange = 8;

// What every account may do; the rest needs LocalSystem or an administrator.
constexpr uint32_t kScEveryone = kScConnect | kScEnumerate | kScQueryLockStatus | kReadControl;
constexpr uint32_t kSvcEveryone = kSvcQueryConfig | kSvcQueryStatus | kSvcEnumerateDependents |
                                  kSvcInterrogate | kSvcUserDefinedControl | kReadControl;

const std::u16string kServicesPath = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services";

// A control waiting for the service's handler, on the dispatcher's thread.
struct Control {
    uint32_t control;
    KEVENT done;
    uint32_t result = 0;
};

// A service the manager has started: its status, its handler, the dispatcher serving it.
struct Running {
    std::u16string name;  // as the key is named
    ServiceState status{};
    Handler handler = nullptr;
    void* handlerContext = nullptr;
    ULONG_PTR process = 0;        // the dispatcher's
    bool connected = false;       // a dispatcher serves it
    std::vector<Control*> queue;  // waiting for the dispatcher
    KEVENT work;                  // synchronization: the queue has work, or it stopped
};

struct ScHandle {
    bool manager;
    std::u16string name;  // upper case; services only
    uint32_t granted;
};

struct Manager {
    std::mutex lock;  // guards everything below
    std::map<uintptr_t, ScHandle> handles;
    uintptr_t next = 1;
    std::map<std::u16string, std::shared_ptr<Running>> running;   // by upper-case name
    std::map<std::u16string, std::vector<ServiceState>> history;  // by upper-case name
    std::map<std::u16string, bool> markedForDelete;               // by upper-case name
};

Manager& M()
{
    static Manager* manager = new Manager;  // lives as long as the process
    return *manager;
}

void* NewHandle(Manager& m, ScHandle handle)
{
    uintptr_t value = 0x5C000000 + (m.next++ << 2);
    m.handles[value] = std::move(handle);
    return reinterpret_cast<void*>(value);
}

ScHandle* FindHandle(Manager& m, void* handle)
{
    auto it = m.handles.find(reinterpret_cast<uintptr_t>(handle));
    return it == m.handles.end() ? nullptr : &it->second;
}

// The service's key, if it is a service (a key with a Type value); HiveLock() held.
std::shared_ptr<cm::Key> ServiceKey(std::u16string_view name)
{
    std::vector<std::u16string_view> parts;
    std::shared_ptr<cm::Key> services, key;
    if (!NT_SUCCESS(cm::SplitAbsolutePath(kServicesPath, &parts)) ||
        !NT_SUCCESS(cm::Walk(cm::RootKey(), parts, &services))) {
        return nullptr;
    }
    auto it = services->subkeys.find(cm::Upcased(name));
    if (it == services->subkeys.end() || it->second->FindValue(u"Type") == nullptr) {
        return nullptr;
    }
    return it->second;
}

uint32_t Dword(cm::Key& key, std::u16string_view name)
{
    const cm::Value* value = key.FindValue(name);
    uint32_t v = 0;
    if (value != nullptr && value->data.size() == sizeof v) {
        std::memcpy(&v, value->data.data(), sizeof v);
    }
    return v;
}

void PutDword(cm::Key& key, std::u16string name, uint32_t v)
{
    std::vector<UCHAR> bytes(sizeof v);
    std::memcpy(bytes.data(), &v, sizeof v);
    key.values.push_back(cm::Value{std::move(name), 4 /* REG_DWORD */, std::move(bytes)});
}

void PutString(cm::Key& key, std::u16string name, ULONG type, std::u16string_view text)
{
    std::vector<UCHAR> bytes((text.size() + 1) * sizeof(char16_t), 0);
    std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
    key.values.push_back(cm::Value{std::move(name), type, std::move(bytes)});
}

// Deletes a service marked for deletion once nothing holds it; M().lock held.
void DeleteIfDone(Manager& m, const std::u16string& upper)
{
    if (!m.markedForDelete.count(upper) || m.running.count(upper)) {
        return;
    }
    for (const auto& [value, h] : m.handles) {
        if (!h.manager && h.name == upper) {
            return;
        }
    }
    m.markedForDelete.erase(upper);
    std::lock_guard hive(cm::HiveLock());
    if (auto key = ServiceKey(upper)) {
        cm::DeleteTree(*key);
    }
}

bool ValidState(uint32_t state)
{
    return state >= kStopped && state <= kPaused;
}

// Hands Control to the service's dispatcher and waits for its handler's answer.
Error Deliver(const std::shared_ptr<Running>& service, uint32_t code, uint32_t* result)
{
    Control control{code, {}};
    KeInitializeEvent(&control.done, NotificationEvent, FALSE);
    {
        std::lock_guard lock(M().lock);
        if (service->status.state == kStopped) {
            return kServiceNotActive;  // its dispatcher has returned: nobody would answer
        }
        service->queue.push_back(&control);
    }
    KeSetEvent(&service->work, 0, FALSE);
    KeWaitForSingleObject(&control.done, Executive, KernelMode, FALSE, nullptr);
    *result = control.result;
    return kOk;
}

uint32_t Accepts(uint32_t control)
{
    switch (control) {
    case kControlStop:
        return kAcceptStop;
    case kControlPause:
    case kControlContinue:
        return kAcceptPauseContinue;
    case kControlShutdown:
        return kAcceptShutdown;
    case kControlParamChange:
        return kAcceptParamChange;
    default:
        return 0;
    }
}

}  // namespace

Error ScOpenManager(uint32_t desired, void** manager)
{
    uint32_t access = desired & kMaximumAllowed ? (Privileged() ? kScAllAccess : kScEveryone)
                      : desired == kGenericAll  ? kScAllAccess
                                                : desired;
    if (!Privileged() && (access & ~kScEveryone) != 0) {
        return kAccessDenied;
    }
    Manager& m = M();
    std::lock_guard lock(m.lock);
    *manager = NewHandle(m, ScHandle{true, {}, access | kScConnect});
    return kOk;
}

Error ScCreate(void* manager, const ServiceConfig& c, uint32_t desired, void** service)
{
    Manager& m = M();
    std::lock_guard lock(m.lock);
    ScHandle* h = FindHandle(m, manager);
    if (h == nullptr || !h->manager) {
        return kInvalidHandle;
    }
    if (!(h->granted & kScCreateService)) {
        return kAccessDenied;
    }
    if (c.name.empty() || c.name.size() > 256 ||
        c.name.find_first_of(u"/\\") != std::u16string::npos) {
        return kInvalidName;
    }
    uint32_t base = c.type & ~kInteractive;
    bool driver = base == kKernelDriver || base == kFileSystemDriver;
    bool win32 = base == kOwnProcess || base == kShareProcess;
    if ((!driver && !win32) || ((c.type & kInteractive) && !win32) || c.start > 4 ||
        (c.start < 2 && !driver) || c.errorControl > 3 || c.imagePath.empty()) {
        return kInvalidParameter;
    }
    std::u16string upper = cm::Upcased(c.name);
    if (m.markedForDelete.count(upper)) {
        return kServiceMarkedForDelete;
    }
    std::lock_guard hive(cm::HiveLock());
    if (ServiceKey(c.name)) {
        return kServiceExists;
    }
    std::vector<std::u16string_view> parts;
    std::shared_ptr<cm::Key> services;
    cm::SplitAbsolutePath(kServicesPath, &parts);
    if (!NT_SUCCESS(cm::Walk(cm::RootKey(), parts, &services))) {
        return kInvalidHandle;  // a hive without the services key: no database
    }
    std::u16string display = c.displayName.empty() ? c.name : c.displayName;
    for (const auto& [subName, sub] : services->subkeys) {
        const cm::Value* shown = sub->FindValue(u"DisplayName");
        if (shown != nullptr && sub->FindValue(u"Type") != nullptr) {
            std::u16string other(reinterpret_cast<const char16_t*>(shown->data.data()),
                                 shown->data.size() / sizeof(char16_t));
            while (!other.empty() && other.back() == u'\0') {
                other.pop_back();
            }
            if (cm::NamesEqual(other, display) || cm::NamesEqual(subName, display)) {
                return kDuplicateServiceName;
            }
        }
    }
    auto it = services->subkeys.find(upper);
    std::shared_ptr<cm::Key> key =
        it != services->subkeys.end() ? it->second : cm::AddSubkey(*services, c.name);
    key->values.clear();
    PutDword(*key, u"Type", c.type);
    PutDword(*key, u"Start", c.start);
    PutDword(*key, u"ErrorControl", c.errorControl);
    PutString(*key, u"ImagePath", 2 /* REG_EXPAND_SZ */, c.imagePath);
    PutString(*key, u"DisplayName", 1 /* REG_SZ */, display);
    if (!c.startName.empty() || win32) {
        PutString(*key, u"ObjectName", 1, c.startName.empty() ? u"LocalSystem" : c.startName);
    }
    if (!c.group.empty()) {
        PutString(*key, u"Group", 1, c.group);
    }
    if (!c.dependencies.empty()) {
        std::u16string list;
        for (const auto& d : c.dependencies) {
            list += d;
            list += u'\0';
        }
        PutString(*key, u"DependOnService", 7 /* REG_MULTI_SZ */, list);
    }
    key->Touch();
    uint32_t access = desired == kGenericAll ? kSvcAllAccess : desired;
    *service = NewHandle(m, ScHandle{false, upper, access});
    return kOk;
}

Error ScOpen(void* manager, const char16_t* name, uint32_t desired, void** service)
{
    Manager& m = M();
    std::lock_guard lock(m.lock);
    ScHandle* h = FindHandle(m, manager);
    if (h == nullptr || !h->manager) {
        return kInvalidHandle;
    }
    if (name == nullptr || *name == u'\0') {
        return kInvalidName;
    }
    {
        std::lock_guard hive(cm::HiveLock());
        if (!ServiceKey(name)) {
            return kServiceDoesNotExist;
        }
    }
    uint32_t access = desired & kMaximumAllowed ? (Privileged() ? kSvcAllAccess : kSvcEveryone)
                      : desired == kGenericAll  ? kSvcAllAccess
                                                : desired;
    if (!Privileged() && (access & ~kSvcEveryone) != 0) {
        return kAccessDenied;
    }
    *service = NewHandle(m, ScHandle{false, cm::Upcased(name), access});
    return kOk;
}

Error ScDelete(void* service)
{
    Manager& m = M();
    std::lock_guard lock(m.lock);
    ScHandle* h = FindHandle(m, service);
    if (h == nullptr || h->manager) {
        return kInvalidHandle;
    }
    if (!(h->granted & kDelete)) {
        return kAccessDenied;
    }
    if (m.markedForDelete.count(h->name)) {
        return kServiceMarkedForDelete;
    }
    m.markedForDelete[h->name] = true;
    return kOk;
}

Error ScClose(void* handle)
{
    Manager& m = M();
    std::lock_guard lock(m.lock);
    auto it = m.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == m.handles.end()) {
        return kInvalidHandle;
    }
    std::u16string name = it->second.manager ? u"" : it->second.name;
    m.handles.erase(it);
    if (!name.empty()) {
        DeleteIfDone(m, name);
    }
    return kOk;
}

Error ScSetDescription(void* service, const char16_t* description)
{
    Manager& m = M();
    std::lock_guard lock(m.lock);
    ScHandle* h = FindHandle(m, service);
    if (h == nullptr || h->manager) {
        return kInvalidHandle;
    }
    if (!(h->granted & 0x2 /* SERVICE_CHANGE_CONFIG */)) {
        return kAccessDenied;
    }
    std::lock_guard hive(cm::HiveLock());
    auto key = ServiceKey(h->name);
    if (!key) {
        return kServiceDoesNotExist;
    }
    std::erase_if(key->values,
                  [](const cm::Value& v) { return cm::NamesEqual(v.name, u"Description"); });
    if (description != nullptr && *description != u'\0') {
        PutString(*key, u"Description", 1, description);
    }
    key->Touch();
    return kOk;
}

Error ScStart(void* service)
{
    Manager& m = M();
    std::lock_guard lock(m.lock);
    ScHandle* h = FindHandle(m, service);
    if (h == nullptr || h->manager) {
        return kInvalidHandle;
    }
    if (!(h->granted & kSvcStart)) {
        return kAccessDenied;
    }
    if (m.markedForDelete.count(h->name)) {
        return kServiceMarkedForDelete;
    }
    if (m.running.count(h->name)) {
        return kServiceAlreadyRunning;
    }
    std::lock_guard hive(cm::HiveLock());
    auto key = ServiceKey(h->name);
    if (!key) {
        return kServiceDoesNotExist;
    }
    if (Dword(*key, u"Start") == 4) {
        return kServiceDisabled;
    }
    if ((Dword(*key, u"Type") & kOwnProcess) == 0) {
        return kInvalidServiceControl;  // drivers are started by Plug and Play here
    }
    auto record = std::make_shared<Running>();
    record->name = key->name;
    record->status = ServiceState{Dword(*key, u"Type"), kStartPending, 0, 0, 0, 0, 2000};
    KeInitializeEvent(&record->work, SynchronizationEvent, FALSE);
    m.running[h->name] = record;
    m.history[h->name] = {record->status};
    return kOk;
}

Error ScControl(void* service, uint32_t control, ServiceState* status)
{
    std::shared_ptr<Running> record;
    {
        Manager& m = M();
        std::lock_guard lock(m.lock);
        ScHandle* h = FindHandle(m, service);
        if (h == nullptr || h->manager) {
            return kInvalidHandle;
        }
        uint32_t needed = control == kControlStop              ? kSvcStop
                          : control == kControlInterrogate     ? kSvcInterrogate
                          : (control >= 128 && control <= 255) ? kSvcUserDefinedControl
                                                               : kSvcPauseContinue;
        if (control == kControlShutdown || control == 0 || (control > 16 && control < 128) ||
            control > 255) {
            return kInvalidParameter;  // shutdown comes from the system only
        }
        if (!(h->granted & needed)) {
            return kAccessDenied;
        }
        auto it = m.running.find(h->name);
        if (it == m.running.end()) {
            std::lock_guard hive(cm::HiveLock());
            auto key = ServiceKey(h->name);
            if (!key) {
                return kServiceDoesNotExist;
            }
            return kServiceNotActive;
        }
        record = it->second;
        *status = record->status;
        if (!record->connected || record->status.state == kStartPending ||
            record->status.state == kStopPending) {
            return kServiceCannotAcceptCtrl;
        }
        if (control != kControlInterrogate && control < 128 &&
            (record->status.accepted & Accepts(control)) == 0) {
            return kInvalidServiceControl;
        }
    }
    uint32_t result = 0;
    Deliver(record, control, &result);
    std::lock_guard lock(M().lock);
    *status = record->status;
    return result;
}

Error ScQuery(void* service, ServiceState* status)
{
    Manager& m = M();
    std::lock_guard lock(m.lock);
    ScHandle* h = FindHandle(m, service);
    if (h == nullptr || h->manager) {
        return kInvalidHandle;
    }
    if (!(h->granted & kSvcQueryStatus)) {
        return kAccessDenied;
    }
    if (auto it = m.running.find(h->name); it != m.running.end()) {
        *status = it->second->status;
        return kOk;
    }
    std::u16string keyName;
    uint32_t type = 0;
    {
        std::lock_guard hive(cm::HiveLock());
        auto key = ServiceKey(h->name);
        if (!key) {
            return kServiceDoesNotExist;
        }
        keyName = key->name;
        type = Dword(*key, u"Type");
    }
    // A driver runs while Plug and Play has it loaded.
    bool loaded = (type & (kKernelDriver | kFileSystemDriver)) != 0 &&
                  pnp::LoadedDriver(Utf8(keyName)) != nullptr;
    *status = ServiceState{type, loaded ? kRunning : kStopped, 0, 0, 0, 0, 0};
    return kOk;
}

Error ScDispatch(ServiceMain main, void* context)
{
    ULONG_PTR self = ps::CurrentProcess().Id();
    std::shared_ptr<Running> record;
    {
        Manager& m = M();
        std::lock_guard lock(m.lock);
        for (auto& [name, r] : m.running) {
            if (!r->connected) {
                record = r;
                break;
            }
        }
        if (!record) {
            return kFailedServiceControllerConnect;
        }
        record->connected = true;
        record->process = self;
    }
    main(record->name.c_str(), context);
    // The dispatcher's thread: runs the handler for each control until the service stops.
    for (;;) {
        KeWaitForSingleObject(&record->work, Executive, KernelMode, FALSE, nullptr);
        for (;;) {
            Control* next = nullptr;
            Handler handler = nullptr;
            void* handlerContext = nullptr;
            {
                std::lock_guard lock(M().lock);
                if (record->status.state == kStopped) {
                    for (Control* c : record->queue) {
                        c->result = kServiceNotActive;
                        KeSetEvent(&c->done, 0, FALSE);
                    }
                    record->queue.clear();
                    std::u16string upper = cm::Upcased(record->name);
                    M().running.erase(upper);
                    DeleteIfDone(M(), upper);
                    return kOk;
                }
                if (record->queue.empty()) {
                    break;
                }
                next = record->queue.front();
                record->queue.erase(record->queue.begin());
                handler = record->handler;
                handlerContext = record->handlerContext;
            }
            next->result = handler != nullptr ? handler(next->control, 0, nullptr, handlerContext)
                                              : kInvalidServiceControl;
            KeSetEvent(&next->done, 0, FALSE);
        }
    }
}

Error ScRegisterHandler(const char16_t* name, Handler handler, void* handlerContext,
                        void** statusHandle)
{
    ULONG_PTR self = ps::CurrentProcess().Id();
    Manager& m = M();
    std::lock_guard lock(m.lock);
    if (name == nullptr) {
        return kServiceDoesNotExist;
    }
    auto it = m.running.find(cm::Upcased(name));
    if (it == m.running.end() || !it->second->connected || it->second->process != self) {
        return kServiceDoesNotExist;
    }
    it->second->handler = handler;
    it->second->handlerContext = handlerContext;
    *statusHandle = it->second.get();
    return kOk;
}

Error ScSetStatus(void* statusHandle, const ServiceState& status)
{
    Manager& m = M();
    std::lock_guard lock(m.lock);
    std::shared_ptr<Running> record;
    for (auto& [name, r] : m.running) {
        if (r.get() == statusHandle) {
            record = r;
        }
    }
    if (!record) {
        return kInvalidHandle;
    }
    if (!ValidState(status.state)) {
        return kInvalidData;
    }
    record->status = status;
    m.history[cm::Upcased(record->name)].push_back(status);
    if (status.state == kStopped) {
        KeSetEvent(&record->work, 0, FALSE);
    }
    return kOk;
}

}  // namespace winsim::win32::detail

namespace winsim::win32 {

std::vector<ReportedStatus> ReportedStatuses(std::string_view service)
{
    detail::Manager& m = detail::M();
    std::lock_guard lock(m.lock);
    std::vector<ReportedStatus> out;
    auto it = m.history.find(cm::Upcased(Utf16(service)));
    if (it != m.history.end()) {
        for (const detail::ServiceState& s : it->second) {
            out.push_back(ReportedStatus{s.state, s.accepted, s.win32Exit, s.checkPoint});
        }
    }
    return out;
}

size_t ShutDownServices()
{
    std::vector<std::shared_ptr<detail::Running>> told;
    {
        detail::Manager& m = detail::M();
        std::lock_guard lock(m.lock);
        for (auto& [name, r] : m.running) {
            if (r->connected && (r->status.accepted & detail::kAcceptShutdown) &&
                r->status.state != detail::kStopped) {
                told.push_back(r);
            }
        }
    }
    for (const auto& r : told) {
        uint32_t result = 0;
        detail::Deliver(r, detail::kControlShutdown, &result);
    }
    return told.size();
}

void ResetServiceManager()
{
    detail::Manager& m = detail::M();
    std::lock_guard lock(m.lock);
    m.handles.clear();
    m.running.clear();
    m.history.clear();
    m.markedForDelete.clear();
}

}  // namespace winsim::win32
