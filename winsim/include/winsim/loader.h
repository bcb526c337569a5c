// The driver loader: loads an image (a shared object built by olmardc_add_driver_image),
// calls DriverEntry (clearing DO_DEVICE_INITIALIZING on the devices it created, as the
// I/O manager does), and at unload calls the unload routine, closes the image and reports
// any pool the image still holds as a verifier violation, naming the routine that
// allocated each block.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "winsim/api.h"
#include "ntdef.h"
#include "nt/io.h"

namespace winsim::ldr {

struct ImportReport {
    std::vector<std::string> imports;  // every symbol the image needs resolved
    std::vector<std::string> refused;  // those the simulated kernel does not export
    std::string error;                 // set when the file is no readable ELF image
    bool Ok() const { return error.empty() && refused.empty(); }
};

// Lists an image's undefined symbols, weak ones included, and refuses what the kernel's
// export ledger does not name (the sanitizer runtimes' own symbols are allowed:
// instrumentation, not imports).
WINSIM_API ImportReport CheckImageImports(const std::filesystem::path& image);

// The export ledger: every routine the simulated kernel offers to driver images.
struct LedgerEntry {
    std::string name;
    std::string where;  // source file, or "host C library" for libc routines the kernel re-exports
    std::string notes;  // what is not modelled
};
WINSIM_API const std::vector<LedgerEntry>& ExportLedger();

// MmGetSystemRoutineAddress answers NULL for a hidden routine, as on a Windows version
// that lacks it; drivers that look routines up at run time are tested for both answers.
WINSIM_API void HideSystemRoutine(std::string name);
WINSIM_API void UnhideAllSystemRoutines();

// C symbols (extern "C", default visibility) defined by the shared object at Path.
WINSIM_API std::vector<std::string> DefinedCSymbols(const std::filesystem::path& path);
// Path of the loaded simulated kernel library.
WINSIM_API std::filesystem::path KernelLibraryPath();

// Address of a symbol (a routine or a global) of the loaded image that serves Driver,
// whoever loaded it (a test with Driver::Load, or the PnP manager when a device first
// needed it); null for a driver no loaded image serves.
WINSIM_API void* DriverSymbol(PDRIVER_OBJECT driver, const char* name);

class WINSIM_API Driver {
public:
    // Loads a fresh copy of Image as the driver of service ServiceName and calls DriverEntry
    // with \Registry\Machine\System\CurrentControlSet\Services\<ServiceName>. Returns null
    // (with *Status set) when the image cannot be loaded or DriverEntry fails; a failing
    // DriverEntry's image is closed without its unload routine and its pool checked.
    static std::unique_ptr<Driver> Load(const std::filesystem::path& image,
                                        const std::string& serviceName, NTSTATUS* status);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    PDRIVER_OBJECT Object();
    const std::string& ImageName() const;
    // Address of a symbol of the image (a routine or a global), or null.
    void* Symbol(const char* name) const;
    template <class T> T* Variable(const char* name) const { return static_cast<T*>(Symbol(name)); }

    // Calls the unload routine, closes the image and checks its pool. A driver without an
    // unload routine cannot be unloaded: returns false and stays loaded. While one of the
    // driver's devices is still open (a file object, which every request in progress on it
    // holds too) the unload waits, as on Windows: the devices refuse new opens
    // (STATUS_NO_SUCH_DEVICE) and the unload routine runs on the system worker once the
    // last reference goes; Unload returns true at once and Loaded stays true until then.
    bool Unload();
    bool Loaded() const;

    struct State;

private:
    explicit Driver(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace winsim::ldr
