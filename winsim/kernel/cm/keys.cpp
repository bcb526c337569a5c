// Registry keys: open, create, delete, query and enumerate.
#include <cstring>
#include <optional>

#include "cm/hive.h"

namespace winsim::cm {
namespace {

constexpr ULONG kNoClass = 0xFFFFFFFF;  // ClassOffset of a key without a class name

ACCESS_MASK MapKeyAccess(ACCESS_MASK desired)
{
    ACCESS_MASK granted = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                      MAXIMUM_ALLOWED | KEY_WOW64_RES);
    if (desired & GENERIC_READ) {
        granted |= KEY_READ;
    }
    if (desired & GENERIC_WRITE) {
        granted |= KEY_WRITE;
    }
    if (desired & GENERIC_EXECUTE) {
        granted |= KEY_EXECUTE;
    }
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
        granted |= KEY_ALL_ACCESS;
    }
    return granted;
}

// Where an open or create begins: the key RootDirectory refers to (the name is relative
// to it) or \REGISTRY (the name is absolute). Parts view the caller's name buffer.
struct Target {
    std::shared_ptr<Key> start;
    std::vector<std::u16string_view> parts;
};

NTSTATUS ResolveTarget(POBJECT_ATTRIBUTES attributes, Target* target)
{
    if (attributes == nullptr || attributes->Length != sizeof(OBJECT_ATTRIBUTES)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string_view name = View(attributes->ObjectName);
    if (attributes->RootDirectory != nullptr) {
        if (!name.empty() && name[0] == u'\\') {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        NTSTATUS status =
            ob::ReferenceByHandle<Key>(attributes->RootDirectory, 0, KernelMode, &target->start);
        return NT_SUCCESS(status) ? SplitPath(name, &target->parts) : status;
    }
    NTSTATUS status = SplitAbsolutePath(name, &target->parts);
    if (NT_SUCCESS(status)) {
        std::lock_guard lock(HiveLock());
        target->start = RootKey();
    }
    return status;
}

NTSTATUS InsertKeyHandle(std::shared_ptr<Key> key, ACCESS_MASK desired, ULONG attributes,
                         PHANDLE handle)
{
    bool kernelHandle = (attributes & OBJ_KERNEL_HANDLE) != 0;
    *handle = ob::TableForNewHandle(kernelHandle)
                  .Insert(std::move(key), MapKeyAccess(desired), kernelHandle);
    return *handle != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Builds Key's record of Class whole; the size of its fixed part, or nothing for a class
// not offered. HiveLock() held.
std::optional<ULONG> KeyRecord(const Key& key, KEY_INFORMATION_CLASS infoClass,
                               std::vector<UCHAR>* record)
{
    LARGE_INTEGER lastWrite{};
    lastWrite.QuadPart = key.lastWriteTime;
    switch (infoClass) {
    case KeyBasicInformation: {
        KEY_BASIC_INFORMATION header{lastWrite, 0, Bytes(key.name), {}};
        AppendHeader(record, header, FIELD_OFFSET(KEY_BASIC_INFORMATION, Name));
        AppendText(record, key.name);
        return FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
    }
    case KeyNodeInformation: {
        ULONG fixed = FIELD_OFFSET(KEY_NODE_INFORMATION, Name);
        ULONG classOffset = key.className.empty() ? kNoClass : fixed + Bytes(key.name);
        KEY_NODE_INFORMATION header{lastWrite,       0, classOffset, Bytes(key.className),
                                    Bytes(key.name), {}};
        AppendHeader(record, header, fixed);
        AppendText(record, key.name);
        AppendText(record, key.className);
        return fixed;
    }
    case KeyFullInformation: {
        ULONG fixed = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
        KEY_FULL_INFORMATION header{};
        header.LastWriteTime = lastWrite;
        header.ClassOffset = key.className.empty() ? kNoClass : fixed;
        header.ClassLength = Bytes(key.className);
        header.SubKeys = ULONG(key.subkeys.size());
        for (const auto& [upper, child] : key.subkeys) {
            header.MaxNameLen = std::max(header.MaxNameLen, Bytes(child->name));
            header.MaxClassLen = std::max(header.MaxClassLen, Bytes(child->className));
        }
        header.Values = ULONG(key.values.size());
        for (const auto& value : key.values) {
            header.MaxValueNameLen = std::max(header.MaxValueNameLen, Bytes(value.name));
            header.MaxValueDataLen = std::max(header.MaxValueDataLen, ULONG(value.data.size()));
        }
        AppendHeader(record, header, fixed);
        AppendText(record, key.className);
        return fixed;
    }
    case KeyNameInformation: {
        std::u16string path = key.Path();
        KEY_NAME_INFORMATION header{Bytes(path), {}};
        AppendHeader(record, header, FIELD_OFFSET(KEY_NAME_INFORMATION, Name));
        AppendText(record, path);
        return FIELD_OFFSET(KEY_NAME_INFORMATION, Name);
    }
    default:
        return std::nullopt;
    }
}

}  // namespace
}  // namespace winsim::cm

using namespace winsim::cm;

NTKERNELAPI NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                               POBJECT_ATTRIBUTES ObjectAttributes)
{
    winsim::ob::RequirePassiveLevel("ZwOpenKey", WINSIM_CALLER());
    if (auto status = winsim::faults::ShouldFail("ZwOpenKey", WINSIM_CALLER())) {
        return *status;
    }
    if (KeyHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *KeyHandle = nullptr;
    Target target;
    NTSTATUS status = ResolveTarget(ObjectAttributes, &target);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::shared_ptr<Key> key;
    {
        std::lock_guard lock(HiveLock());
        status = Walk(target.start, target.parts, &key);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return InsertKeyHandle(std::move(key), DesiredAccess, ObjectAttributes->Attributes, KeyHandle);
}

NTKERNELAPI NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                 POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                 PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    (void)TitleIndex;  // unused on Windows too
    winsim::ob::RequirePassiveLevel("ZwCreateKey", WINSIM_CALLER());
    if (auto status = winsim::faults::ShouldFail("ZwCreateKey", WINSIM_CALLER())) {
        return *status;
    }
    if (KeyHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *KeyHandle = nullptr;
    Target target;
    NTSTATUS status = ResolveTarget(ObjectAttributes, &target);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::shared_ptr<Key> key;
    ULONG disposition = REG_OPENED_EXISTING_KEY;
    {
        std::lock_guard lock(HiveLock());
        std::optional<std::u16string_view> last;
        if (!target.parts.empty()) {
            last = target.parts.back();
            target.parts.pop_back();
        }
        std::shared_ptr<Key> parent;
        status = Walk(target.start, target.parts, &parent);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!last) {
            key = parent;
        } else if (auto it = parent->subkeys.find(Upcased(*last)); it != parent->subkeys.end()) {
            key = it->second;
        } else {
            bool isVolatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
            if (parent->isVolatile && !isVolatile) {
                return STATUS_CHILD_MUST_BE_VOLATILE;
            }
            key = AddSubkey(*parent, *last);
            key->isVolatile = isVolatile;
            key->className = std::u16string(View(Class));
            disposition = REG_CREATED_NEW_KEY;
        }
    }
    status =
        InsertKeyHandle(std::move(key), DesiredAccess, ObjectAttributes->Attributes, KeyHandle);
    if (NT_SUCCESS(status) && Disposition != nullptr) {
        *Disposition = disposition;
    }
    return status;
}

NTKERNELAPI NTSTATUS ZwDeleteKey(HANDLE KeyHandle)
{
    std::shared_ptr<Key> key;
    NTSTATUS status = KeyFromHandle(KeyHandle, DELETE, "ZwDeleteKey", WINSIM_CALLER(), &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::lock_guard lock(HiveLock());
    if (key->deleted) {
        return STATUS_KEY_DELETED;
    }
    if (!key->subkeys.empty() || key->parent == nullptr || key->parent->parent == nullptr) {
        return STATUS_CANNOT_DELETE;  // keys with subkeys, \REGISTRY and the hive roots stay
    }
    DeleteTree(*key);
    return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS ZwFlushKey(HANDLE KeyHandle)
{
    std::shared_ptr<Key> key;
    NTSTATUS status = KeyFromHandle(KeyHandle, 0, "ZwFlushKey", WINSIM_CALLER(), &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::lock_guard lock(HiveLock());
    return key->deleted ? STATUS_KEY_DELETED : STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                                PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    std::shared_ptr<Key> key;
    ACCESS_MASK needed = KeyInformationClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE;
    NTSTATUS status = KeyFromHandle(KeyHandle, needed, "ZwQueryKey", WINSIM_CALLER(), &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::vector<UCHAR> record;
    std::optional<ULONG> fixed;
    {
        std::lock_guard lock(HiveLock());
        if (key->deleted) {
            return STATUS_KEY_DELETED;
        }
        fixed = KeyRecord(*key, KeyInformationClass, &record);
    }
    if (!fixed) {
        return STATUS_INVALID_PARAMETER;
    }
    return CopyRecord(record, *fixed, KeyInformation, Length, ResultLength);
}

NTKERNELAPI NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index,
                                    KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                                    ULONG Length, PULONG ResultLength)
{
    std::shared_ptr<Key> key;
    NTSTATUS status =
        KeyFromHandle(KeyHandle, KEY_ENUMERATE_SUB_KEYS, "ZwEnumerateKey", WINSIM_CALLER(), &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (KeyInformationClass != KeyBasicInformation && KeyInformationClass != KeyNodeInformation &&
        KeyInformationClass != KeyFullInformation) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<UCHAR> record;
    std::optional<ULONG> fixed;
    {
        std::lock_guard lock(HiveLock());
        if (key->deleted) {
            return STATUS_KEY_DELETED;
        }
        if (Index >= key->subkeys.size()) {
            return STATUS_NO_MORE_ENTRIES;
        }
        fixed = KeyRecord(*std::next(key->subkeys.begin(), Index)->second, KeyInformationClass,
                          &record);
    }
    return CopyRecord(record, *fixed, KeyInformation, Length, ResultLength);
}
