// Host view of the object manager: the handles the kernel's handle table holds open (for
// leak checks in tests), and the object namespace (for reports).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "winsim/api.h"
#include "ntdef.h"
#include "nt/io.h"

namespace winsim::ob {

struct OpenHandle {
    HANDLE handle;
    std::string type;  // object type name ("Key")
    std::string name;  // the object's full name, when it has one
    ACCESS_MASK granted;
    bool kernel;  // opened with OBJ_KERNEL_HANDLE
};

WINSIM_API size_t OpenHandleCount();
WINSIM_API std::vector<OpenHandle> OpenHandles();

// What a name leads to, every symbolic link followed.
struct ResolvedName {
    NTSTATUS status;           // STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND, ...
    std::u16string path;       // the object reached: "\Device\X"
    std::string type;          // "Device", "Directory" or "SymbolicLink"
    PDEVICE_OBJECT device;     // the device reached (not referenced), or null
    std::u16string remainder;  // the part of the name past the device ("\x"), or ""
};
WINSIM_API ResolvedName ResolveName(const std::u16string& name);

// Every object in the namespace, a directory before its contents, by name.
struct NamespaceEntry {
    std::u16string path;    // "\GLOBAL??\X"
    std::string type;       // "Directory", "SymbolicLink" or "Device"
    std::u16string target;  // a link's target; the driver of a device ("\Driver\X")
};
WINSIM_API std::vector<NamespaceEntry> ListNamespace();

// A symbolic link as another component of the system makes one, with a security
// descriptor in the device SDDL subset ("D:P(A;;GA;;;SY)"): opens that ask for an access
// check (user-mode callers, OBJ_FORCE_ACCESS_CHECK) are checked against it with the
// current process's token. Removed with DeleteSymbolicLink.
WINSIM_API NTSTATUS CreateSecuredSymbolicLink(const std::u16string& name,
                                              const std::u16string& target,
                                              const std::u16string& sddl);
WINSIM_API NTSTATUS DeleteSymbolicLink(const std::u16string& name);

}  // namespace winsim::ob
