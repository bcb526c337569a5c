// The object namespace. One lock guards the whole tree; it is a leaf lock (nothing else
// is taken under it but a device reference count).
#include "ob/namespace.h"

#include <functional>
#include <map>
#include <optional>

#include "io/iomgr.h"
#include "winsim/ob.h"

namespace winsim::ob {
namespace {

// Links followed while resolving one name before giving up (a loop of links).
constexpr int kMaxReparse = 32;

class Directory final : public Object {
public:
    explicit Directory(std::u16string path) : path(std::move(path)) {}
    std::string_view TypeName() const override { return "Directory"; }
    std::string Name() const override { return Narrow(path); }

    const std::u16string path;
    std::map<std::u16string, std::shared_ptr<Object>> entries;  // by upcased name
};

// A device object's name. The entry does not reference the device: IoDeleteDevice
// removes the name before it drops the device's own reference.
class DeviceName final : public Object {
public:
    DeviceName(std::u16string path, PDEVICE_OBJECT device) : path(std::move(path)), device(device)
    {
    }
    std::string_view TypeName() const override { return "Device"; }
    std::string Name() const override { return Narrow(path); }

    const std::u16string path;
    const PDEVICE_OBJECT device;
};

std::u16string Upcased(std::u16string_view s)
{
    std::u16string out(s);
    for (auto& c : out) {
        c = char16_t(RtlUpcaseUnicodeChar(WCHAR(c)));
    }
    return out;
}

std::u16string Child(const std::u16string& parent, std::u16string_view name)
{
    return (parent == u"\\" ? parent : parent + u"\\") + std::u16string(name);
}

struct Namespace {
    std::mutex lock;
    std::shared_ptr<Directory> root = std::make_shared<Directory>(u"\\");

    Namespace()
    {
        auto global = AddDirectory(*root, u"GLOBAL??");
        AddDirectory(*root, u"Device");
        AddLink(*root, u"??", u"\\GLOBAL??");
        AddLink(*root, u"DosDevices", u"\\??");
        AddLink(*global, u"Global", u"\\GLOBAL??");
    }

    std::shared_ptr<Directory> AddDirectory(Directory& parent, std::u16string_view name)
    {
        auto dir = std::make_shared<Directory>(Child(parent.path, name));
        parent.entries[Upcased(name)] = dir;
        return dir;
    }

    void AddLink(Directory& parent, std::u16string_view name, std::u16string_view target)
    {
        parent.entries[Upcased(name)] =
            std::make_shared<SymbolicLink>(Child(parent.path, name), std::u16string(target));
    }
};

Namespace& N()
{
    static auto* space = new Namespace;  // lives to process exit, like the kernel
    return *space;
}

std::u16string PathOf(const Object& object)
{
    if (auto* dir = dynamic_cast<const Directory*>(&object)) {
        return dir->path;
    }
    if (auto* link = dynamic_cast<const SymbolicLink*>(&object)) {
        return link->Path();
    }
    return static_cast<const DeviceName&>(object).path;
}

// The components of an absolute name; STATUS_SUCCESS with none for "\".
NTSTATUS Split(std::u16string_view name, std::vector<std::u16string_view>* parts)
{
    if (name.empty() || name[0] != u'\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    parts->clear();
    if (name.size() == 1) {
        return STATUS_SUCCESS;
    }
    for (size_t start = 1;;) {
        size_t slash = name.find(u'\\', start);
        auto part = name.substr(start, slash - start);
        if (part.empty()) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        parts->push_back(part);
        if (slash == std::u16string_view::npos) {
            return STATUS_SUCCESS;
        }
        start = slash + 1;
    }
}

// Walks Name from the root, following links (the last one only if FollowLast). Lock held.
// Components are taken one at a time: whatever follows a device is the device's own to
// parse (the file name of an open), so "\Device\X\" reaches X with the remainder "\".
NTSTATUS WalkLocked(std::u16string_view name, bool followLast, Lookup* result)
{
    std::u16string current(name);
    for (int reparse = 0; reparse <= kMaxReparse; ++reparse) {
        if (current.empty() || current[0] != u'\\') {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        std::shared_ptr<Object> reached = N().root;
        std::optional<std::u16string> next;  // the name to resolve instead, past a link
        for (size_t start = 1; current.size() > 1;) {
            size_t slash = current.find(u'\\', start);
            size_t end = slash == std::u16string::npos ? current.size() : slash;
            if (end == start) {
                return STATUS_OBJECT_NAME_INVALID;  // an empty component
            }
            auto* dir = static_cast<Directory*>(reached.get());
            auto it =
                dir->entries.find(Upcased(std::u16string_view(current).substr(start, end - start)));
            bool last = end == current.size();
            if (it == dir->entries.end()) {
                return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
            }
            std::u16string rest = current.substr(end);  // "" or "\..."
            if (auto* link = dynamic_cast<SymbolicLink*>(it->second.get())) {
                if (last && !followLast) {
                    reached = it->second;
                    break;
                }
                next = link->Target() + rest;
                break;
            }
            if (auto* device = dynamic_cast<DeviceName*>(it->second.get())) {
                io::ReferenceObject(device->device);
                *result = Lookup{it->second, device->device, device->path, std::move(rest)};
                return STATUS_SUCCESS;
            }
            reached = it->second;
            if (last) {
                break;
            }
            start = end + 1;
        }
        if (!next) {
            *result = Lookup{reached, nullptr, PathOf(*reached), {}};
            return STATUS_SUCCESS;
        }
        current = std::move(*next);
    }
    return STATUS_OBJECT_PATH_NOT_FOUND;  // a loop of links
}

// The directory a new Name goes into, and Name's last component. Lock held.
NTSTATUS ParentLocked(std::u16string_view name, std::shared_ptr<Directory>* parent,
                      std::u16string_view* last)
{
    std::vector<std::u16string_view> parts;
    if (NTSTATUS status = Split(name, &parts); !NT_SUCCESS(status)) {
        return status;
    }
    if (parts.empty()) {
        return STATUS_OBJECT_NAME_COLLISION;  // the root itself
    }
    *last = parts.back();
    std::u16string_view parentName = name.substr(0, name.size() - last->size() - 1);
    Lookup lookup;
    NTSTATUS status = WalkLocked(parentName.empty() ? u"\\" : parentName, true, &lookup);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (lookup.device != nullptr) {
        io::DereferenceObject(lookup.device);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *parent = std::dynamic_pointer_cast<Directory>(lookup.object);
    return *parent ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
}

NTSTATUS InsertLocked(std::u16string_view name,
                      const std::function<std::shared_ptr<Object>(std::u16string)>& make)
{
    std::shared_ptr<Directory> parent;
    std::u16string_view last;
    if (NTSTATUS status = ParentLocked(name, &parent, &last); !NT_SUCCESS(status)) {
        return status;
    }
    auto key = Upcased(last);
    if (parent->entries.contains(key)) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    parent->entries.emplace(std::move(key), make(Child(parent->path, last)));
    return STATUS_SUCCESS;
}

void List(const Directory& dir, std::vector<NamespaceEntry>* out)
{
    for (const auto& [key, object] : dir.entries) {
        if (auto* sub = dynamic_cast<const Directory*>(object.get())) {
            out->push_back({sub->path, "Directory", {}});
            List(*sub, out);
        } else if (auto* link = dynamic_cast<const SymbolicLink*>(object.get())) {
            out->push_back({link->Path(), "SymbolicLink", link->Target()});
        } else {
            auto& device = static_cast<const DeviceName&>(*object);
            const UNICODE_STRING& driver = device.device->DriverObject->DriverName;
            out->push_back({device.path, "Device",
                            std::u16string(reinterpret_cast<const char16_t*>(driver.Buffer),
                                           driver.Length / sizeof(WCHAR))});
        }
    }
}

}  // namespace

std::string Narrow(std::u16string_view text)
{
    std::string out;
    for (char16_t c : text) {
        out += c < 0x80 ? char(c) : '?';
    }
    return out;
}

std::string SymbolicLink::Name() const
{
    return Narrow(path_);
}

NTSTATUS LookupName(std::u16string_view name, bool followLastLink, Lookup* result)
{
    std::lock_guard lock(N().lock);
    return WalkLocked(name, followLastLink, result);
}

NTSTATUS InsertDeviceName(std::u16string_view name, PDEVICE_OBJECT device)
{
    std::lock_guard lock(N().lock);
    return InsertLocked(name, [device](std::u16string path) {
        return std::make_shared<DeviceName>(std::move(path), device);
    });
}

void RemoveDeviceName(std::u16string_view name, PDEVICE_OBJECT device)
{
    std::lock_guard lock(N().lock);
    std::shared_ptr<Directory> parent;
    std::u16string_view last;
    if (NT_SUCCESS(ParentLocked(name, &parent, &last))) {
        auto it = parent->entries.find(Upcased(last));
        auto* entry =
            it == parent->entries.end() ? nullptr : dynamic_cast<DeviceName*>(it->second.get());
        if (entry != nullptr && entry->device == device) {
            parent->entries.erase(it);
        }
    }
}

NTSTATUS InsertSymbolicLink(std::u16string_view name, std::u16string_view target,
                            std::optional<USHORT> targetMaximumLength,
                            std::shared_ptr<const se::Descriptor> security)
{
    std::lock_guard lock(N().lock);
    return InsertLocked(name, [target, targetMaximumLength, &security](std::u16string path) {
        return std::make_shared<SymbolicLink>(std::move(path), std::u16string(target),
                                              targetMaximumLength, security);
    });
}

NTSTATUS CreateSecuredSymbolicLink(const std::u16string& name, const std::u16string& target,
                                   const std::u16string& sddl)
{
    auto descriptor = std::make_shared<se::Descriptor>();
    NTSTATUS status = se::ParseDeviceSddl(sddl, descriptor.get());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return InsertSymbolicLink(name, target, std::nullopt, std::move(descriptor));
}

NTSTATUS DeleteSymbolicLink(const std::u16string& name)
{
    return RemoveSymbolicLink(name);
}

NTSTATUS RemoveSymbolicLink(std::u16string_view name)
{
    std::shared_ptr<Object> removed;  // released after the lock
    std::lock_guard lock(N().lock);
    std::shared_ptr<Directory> parent;
    std::u16string_view last;
    NTSTATUS status = ParentLocked(name, &parent, &last);
    if (status == STATUS_OBJECT_PATH_NOT_FOUND) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto it = parent->entries.find(Upcased(last));
    if (it == parent->entries.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (dynamic_cast<SymbolicLink*>(it->second.get()) == nullptr) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    removed = std::move(it->second);
    parent->entries.erase(it);
    return STATUS_SUCCESS;
}

ResolvedName ResolveName(const std::u16string& name)
{
    Lookup lookup;
    ResolvedName resolved{};
    resolved.status = LookupName(name, true, &lookup);
    if (NT_SUCCESS(resolved.status)) {
        resolved.path = lookup.path;
        resolved.type = std::string(lookup.object->TypeName());
        resolved.device = lookup.device;
        resolved.remainder = lookup.remainder;
        if (lookup.device != nullptr) {
            io::DereferenceObject(lookup.device);
        }
    }
    return resolved;
}

std::vector<NamespaceEntry> ListNamespace()
{
    std::vector<NamespaceEntry> entries;
    std::lock_guard lock(N().lock);
    List(*N().root, &entries);
    return entries;
}

}  // namespace winsim::ob
