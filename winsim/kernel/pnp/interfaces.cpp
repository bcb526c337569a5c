// Device interfaces: registration, enabling and lookup. The manager keeps a table of the
// registrations; enabling one creates its symbolic link in the object namespace
// (\GLOBAL??\USB#VID_...#{class}, which \??\ and user mode's \\?\ name) to the PDO's
// device name, and disabling it (or the device's removal) deletes the link. Registrations
// outlive the device, as they do in the registry, and bind again to a device that comes back
// with the same instance path.
#include <algorithm>
#include <cstring>

#include "io/iomgr.h"
#include "ob/namespace.h"
#include "pnp/manager.h"
#include "rtl/strings.h"
#include "winsim/faults.h"
#include "winsim/pool.h"

namespace winsim::pnp {
namespace {

std::u16string Fold(std::u16string_view s)
{
    std::u16string out(s);
    for (char16_t& c : out) {
        if (c >= u'a' && c <= u'z') {
            c = char16_t(c - u'a' + u'A');
        }
    }
    return out;
}

std::u16string FromUnicode(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr) {
        return {};
    }
    return {reinterpret_cast<const char16_t*>(s->Buffer), s->Length / sizeof(WCHAR)};
}

// Caller holds the lock.
Interface* FindLocked(std::u16string_view link)
{
    std::u16string folded = Fold(link);
    for (Interface& i : M().interfaces) {
        if (Fold(i.link) == folded) {
            return &i;
        }
    }
    return nullptr;
}

void CheckPassive(const char* routine, const void* caller)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        verifier::BugCheck(verifier::kIrqlNotLessOrEqual, KeGetCurrentIrql(), 0, 0, 0,
                           std::string(routine) + " above PASSIVE_LEVEL", caller);
    }
}

// The link of an enabled interface, in the object namespace, to its PDO's name. A PDO
// without a name (a bus driver that made none) has no link; its interface resolves through
// the manager's table only. Caller holds the lock.
void LinkLocked(const Interface& i, bool create)
{
    if (!create) {
        ob::RemoveSymbolicLink(i.link);
        return;
    }
    const std::u16string& target = io::InfoOf(i.devnode->pdo).name;
    if (!target.empty()) {
        ob::InsertSymbolicLink(i.link, target);
    }
}

}  // namespace

void DetachInterfaces(Devnode& devnode)
{
    for (Interface& i : M().interfaces) {
        if (i.devnode == &devnode) {
            if (i.enabled) {
                LinkLocked(i, false);  // the manager disables what the driver left enabled
            }
            i.devnode = nullptr;
            i.enabled = false;
        }
    }
}

PDEVICE_OBJECT InterfaceTarget(std::u16string_view symbolicLink)
{
    std::u16string link(symbolicLink);
    if (link.starts_with(u"\\\\?\\")) {
        link = u"\\??\\" + link.substr(4);
    }
    std::lock_guard lock(M().lock);
    Interface* i = FindLocked(link);
    return i != nullptr && i->enabled && i->devnode != nullptr ? i->devnode->pdo : nullptr;
}

}  // namespace winsim::pnp

using namespace winsim::pnp;

NTKERNELAPI NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                               const GUID* InterfaceClassGuid,
                                               PUNICODE_STRING ReferenceString,
                                               PUNICODE_STRING SymbolicLinkName)
{
    const void* caller = WINSIM_CALLER();
    CheckPassive("IoRegisterDeviceInterface", caller);
    std::u16string link;
    {
        std::lock_guard lock(M().lock);
        Devnode* devnode = DevnodeOf(PhysicalDeviceObject);
        if (devnode == nullptr) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        std::string path = devnode->instancePath;
        std::replace(path.begin(), path.end(), '\\', '#');
        link = u"\\??\\" + Widen(path) + u"#" + Widen(GuidText(*InterfaceClassGuid));
        std::u16string reference = FromUnicode(ReferenceString);
        if (!reference.empty()) {
            link += u"\\" + reference;
        }
        Interface* existing = FindLocked(link);
        if (existing == nullptr) {
            M().interfaces.push_back({link, *InterfaceClassGuid, devnode->instancePath, devnode});
        } else {
            existing->devnode = devnode;
            link = existing->link;
        }
    }
    size_t bytes = (link.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWCH>(
        winsim::pool::Allocate(PagedPool, bytes, winsim::rtl::kStringTag, caller));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(buffer, link.c_str(), bytes);
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = USHORT(link.size() * sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = USHORT(bytes);
    return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    CheckPassive("IoSetDeviceInterfaceState", WINSIM_CALLER());
    std::lock_guard lock(M().lock);
    Interface* i = FindLocked(FromUnicode(SymbolicLinkName));
    if (i == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (!Enable) {
        if (!i->enabled) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        LinkLocked(*i, false);
        i->enabled = false;
        return STATUS_SUCCESS;
    }
    if (i->devnode == nullptr) {
        return STATUS_NO_SUCH_DEVICE;  // its device has been removed
    }
    if (i->enabled) {
        return STATUS_OBJECT_NAME_EXISTS;
    }
    LinkLocked(*i, true);
    i->enabled = true;
    return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid,
                                           PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                                           PZZWSTR* SymbolicLinkList)
{
    const void* caller = WINSIM_CALLER();
    CheckPassive("IoGetDeviceInterfaces", caller);
    if (auto fault = winsim::faults::ShouldFail("IoGetDeviceInterfaces", caller)) {
        return *fault;
    }
    std::u16string list;
    {
        std::lock_guard lock(M().lock);
        const Devnode* devnode = nullptr;
        if (PhysicalDeviceObject != nullptr) {
            devnode = DevnodeOf(PhysicalDeviceObject);
            if (devnode == nullptr) {
                return STATUS_INVALID_DEVICE_REQUEST;
            }
        }
        for (const Interface& i : M().interfaces) {
            if (IsEqualGUID(&i.guid, InterfaceClassGuid) &&
                (devnode == nullptr || EqualIds(i.instancePath, devnode->instancePath)) &&
                (i.enabled || (Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE))) {
                list += i.link;
                list += u'\0';
            }
        }
    }
    list += u'\0';  // ends the list; alone when nothing matched
    size_t bytes = list.size() * sizeof(WCHAR);
    auto* buffer = static_cast<PZZWSTR>(
        winsim::pool::Allocate(PagedPool, bytes, winsim::pool::Tag("PnpI"), caller));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(buffer, list.data(), bytes);
    *SymbolicLinkList = buffer;
    return STATUS_SUCCESS;
}
