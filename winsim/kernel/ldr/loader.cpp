// The driver loader. An image is a shared object; each load opens a fresh copy of the
// file (dlopen of a private copy), so the image's globals start from their initial values
// as on a real load. Loaded images are kept in a table of address ranges, which charges
// pool to the image that allocated it and names call sites in verifier reports.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common.h"
#include "io/iomgr.h"
#include "tsan.h"
#include "winsim/io.h"
#include "winsim/fuzzing.h"
#include "winsim/loader.h"
#include "winsim/pool.h"

namespace winsim::ldr {

extern const char* const kExportLedgerText;

namespace {

// A routine of an image, from its symbol table: leak and bug-check reports name it.
struct Routine {
    uintptr_t start;
    uintptr_t end;
    std::string name;
};

struct ImageRange {
    std::string name;
    uintptr_t start;
    uintptr_t end;
    std::vector<Routine> routines;  // sorted by start
    void* handle;                   // the dlopen handle, for symbol look-ups
};

std::mutex gImagesLock;  // hidden from ThreadSanitizer: every pool allocation consults it
std::vector<ImageRange> gImages;

bool IsSanitizerSymbol(std::string_view name)
{
    for (std::string_view prefix :
         {"__asan_", "__ubsan_", "__sanitizer_", "__lsan_", "__tsan_", "__sancov_"}) {
        if (name.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

struct ElfSymbol {
    std::string name;
    bool defined;
    bool weak;
    bool defaultVisibility;
    unsigned char type;
};

// Calls Visit(symbol, name) for each symbol of the 64-bit ELF file's tables of SectionType
// (SHT_DYNSYM, SHT_SYMTAB).
template <class Visit>
bool ForEachSymbol(const std::filesystem::path& path, Elf64_Word sectionType, std::string& error,
                   Visit visit)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path.string();
        return false;
    }
    // One read: a host object's symbol table can be tens of megabytes in.
    file.seekg(0, std::ios::end);
    std::string bytes(size_t(std::max<std::streamoff>(file.tellg(), 0)), '\0');
    file.seekg(0);
    file.read(bytes.data(), std::streamsize(bytes.size()));
    auto fits = [&](size_t offset, size_t size) {
        return offset <= bytes.size() && size <= bytes.size() - offset;
    };
    Elf64_Ehdr header;
    if (!fits(0, sizeof header)) {
        error = "not an ELF image";
        return false;
    }
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        !fits(header.e_shoff, size_t(header.e_shnum) * sizeof(Elf64_Shdr))) {
        error = "not a 64-bit ELF image";
        return false;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), bytes.data() + header.e_shoff,
                sections.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_type != sectionType) {
            continue;
        }
        if (section.sh_link >= sections.size() || !fits(section.sh_offset, section.sh_size)) {
            error = "corrupt dynamic symbol table";
            return false;
        }
        const Elf64_Shdr& strings = sections[section.sh_link];
        if (!fits(strings.sh_offset, strings.sh_size)) {
            error = "corrupt dynamic string table";
            return false;
        }
        size_t count = section.sh_size / sizeof(Elf64_Sym);
        for (size_t i = 1; i < count; ++i) {
            Elf64_Sym sym;
            std::memcpy(&sym, bytes.data() + section.sh_offset + i * sizeof sym, sizeof sym);
            if (sym.st_name >= strings.sh_size) {
                continue;
            }
            const char* name = bytes.data() + strings.sh_offset + sym.st_name;
            visit(sym, std::string(name, strnlen(name, strings.sh_size - sym.st_name)));
        }
    }
    return true;
}

// Reads the dynamic symbol table of a 64-bit ELF file.
bool ReadDynamicSymbols(const std::filesystem::path& path, std::vector<ElfSymbol>& out,
                        std::string& error)
{
    return ForEachSymbol(path, SHT_DYNSYM, error, [&out](const Elf64_Sym& sym, std::string name) {
        out.push_back(ElfSymbol{std::move(name), sym.st_shndx != SHN_UNDEF,
                                ELF64_ST_BIND(sym.st_info) == STB_WEAK,
                                ELF64_ST_VISIBILITY(sym.st_other) == STV_DEFAULT,
                                static_cast<unsigned char>(ELF64_ST_TYPE(sym.st_info))});
    });
}

// The image's routines at Base, from the full symbol table (the dynamic one when the image
// is stripped), demangled; sorted by address.
std::vector<Routine> ReadRoutines(const std::filesystem::path& path, uintptr_t base)
{
    std::vector<Routine> routines;
    std::string error;
    auto visit = [&](const Elf64_Sym& sym, std::string name) {
        if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_shndx != SHN_UNDEF &&
            sym.st_value != 0 && !name.empty()) {
            int status = -1;
            char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
            if (status == 0 && plain != nullptr) {
                name = plain;
            }
            std::free(plain);
            routines.push_back(
                Routine{base + sym.st_value, base + sym.st_value + sym.st_size, std::move(name)});
        }
    };
    ForEachSymbol(path, SHT_SYMTAB, error, visit);
    if (routines.empty()) {
        ForEachSymbol(path, SHT_DYNSYM, error, visit);
    }
    std::sort(routines.begin(), routines.end(),
              [](const Routine& a, const Routine& b) { return a.start < b.start; });
    return routines;
}

std::vector<LedgerEntry> ParseLedger()
{
    std::vector<LedgerEntry> ledger;
    std::istringstream in(kExportLedgerText);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        LedgerEntry entry;
        std::istringstream fields(line);
        std::getline(fields, entry.name, '\t');
        std::getline(fields, entry.where, '\t');
        std::getline(fields, entry.notes);
        if (!entry.name.empty()) {
            ledger.push_back(std::move(entry));
        }
    }
    return ledger;
}

void RegisterImage(const std::string& name, const std::filesystem::path& file, void* handle)
{
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return;
    }
    struct Search {
        uintptr_t base;
        uintptr_t start = UINTPTR_MAX;
        uintptr_t end = 0;
    } search{map->l_addr};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_addr != s->base) {
                return 0;
            }
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD) {
                    s->start = std::min<uintptr_t>(s->start, info->dlpi_addr + ph.p_vaddr);
                    s->end = std::max<uintptr_t>(s->end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
                }
            }
            return 1;
        },
        &search);
    if (search.end > search.start) {
        auto routines = ReadRoutines(file, map->l_addr);
        tsan::HiddenLock lock(gImagesLock);
        gImages.push_back(ImageRange{name, search.start, search.end, std::move(routines), handle});
    }
}

void UnregisterImage(const std::string& name)
{
    tsan::HiddenLock lock(gImagesLock);
    std::erase_if(gImages, [&](const ImageRange& r) { return r.name == name; });
}

bool ImageLoaded(const std::string& name)
{
    tsan::HiddenLock lock(gImagesLock);
    return std::any_of(gImages.begin(), gImages.end(),
                       [&](const ImageRange& r) { return r.name == name; });
}

std::atomic<unsigned> gCopyNumber{0};

}  // namespace

std::string ImageNameForAddress(const void* address)
{
    auto value = reinterpret_cast<uintptr_t>(address);
    tsan::HiddenLock lock(gImagesLock);
    for (const ImageRange& r : gImages) {
        if (value >= r.start && value < r.end) {
            return r.name;
        }
    }
    return {};
}

bool IsImageLoaded(const std::string& name)
{
    tsan::HiddenLock lock(gImagesLock);
    return std::any_of(gImages.begin(), gImages.end(),
                       [&](const ImageRange& r) { return r.name == name; });
}

std::string DescribeImageAddress(const void* address)
{
    auto value = reinterpret_cast<uintptr_t>(address);
    tsan::HiddenLock lock(gImagesLock);
    for (const ImageRange& r : gImages) {
        if (value < r.start || value >= r.end) {
            continue;
        }
        char offset[32];
        auto after = std::upper_bound(r.routines.begin(), r.routines.end(), value,
                                      [](uintptr_t v, const Routine& x) { return v < x.start; });
        if (after != r.routines.begin() && value < std::prev(after)->end) {
            std::snprintf(offset, sizeof offset, "+0x%" PRIxPTR, value - std::prev(after)->start);
            return r.name + "!" + std::prev(after)->name + offset;
        }
        std::snprintf(offset, sizeof offset, "+0x%" PRIxPTR, value - r.start);
        return r.name + offset;
    }
    return {};
}

std::string DescribeHostAddress(const void* address)
{
    Dl_info info{};
    link_map* map = nullptr;
    if (address == nullptr ||
        dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        info.dli_fname == nullptr || map == nullptr) {
        return {};
    }
    // The host's own routines are mostly hidden from the dynamic table: their names come
    // from each object's full symbol table, read once.
    static std::mutex lock;
    static std::map<std::string, std::vector<Routine>> tables;
    std::lock_guard guard(lock);
    std::string file = info.dli_fname[0] != 0 ? info.dli_fname : "/proc/self/exe";
    auto it = tables.find(file);
    if (it == tables.end()) {
        it = tables.emplace(file, ReadRoutines(file, map->l_addr)).first;
    }
    auto value = reinterpret_cast<uintptr_t>(address);
    auto after = std::upper_bound(it->second.begin(), it->second.end(), value,
                                  [](uintptr_t v, const Routine& x) { return v < x.start; });
    if (after == it->second.begin() || value >= std::prev(after)->end) {
        return {};
    }
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%" PRIxPTR, value - std::prev(after)->start);
    std::string name = std::filesystem::path(file).filename().string();
    return name + "!" + std::prev(after)->name + offset;
}

const std::vector<LedgerEntry>& ExportLedger()
{
    static const std::vector<LedgerEntry> ledger = ParseLedger();
    return ledger;
}

ImportReport CheckImageImports(const std::filesystem::path& image)
{
    ImportReport report;
    std::vector<ElfSymbol> symbols;
    if (!ReadDynamicSymbols(image, symbols, report.error)) {
        return report;
    }
    const auto& ledger = ExportLedger();
    for (const ElfSymbol& sym : symbols) {
        if (sym.defined) {
            continue;
        }
        // A weak reference is an import too: the host process would resolve it around the
        // ledger, so it is held to the ledger like any other.
        report.imports.push_back(sym.name);
        bool exported = std::any_of(ledger.begin(), ledger.end(),
                                    [&](const LedgerEntry& e) { return e.name == sym.name; });
        if (!exported && !IsSanitizerSymbol(sym.name)) {
            report.refused.push_back(sym.name);
        }
    }
    return report;
}

std::vector<std::string> DefinedCSymbols(const std::filesystem::path& path)
{
    std::vector<ElfSymbol> symbols;
    std::string error;
    std::vector<std::string> names;
    if (!ReadDynamicSymbols(path, symbols, error)) {
        return names;
    }
    for (const ElfSymbol& sym : symbols) {
        bool code = sym.type == STT_FUNC || sym.type == STT_OBJECT;
        if (sym.defined && code && sym.defaultVisibility && !sym.name.starts_with("_Z") &&
            !IsSanitizerSymbol(sym.name)) {
            names.push_back(sym.name);
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::filesystem::path KernelLibraryPath()
{
    Dl_info info{};
    dladdr(reinterpret_cast<const void*>(&KeGetCurrentIrql), &info);
    return info.dli_fname != nullptr ? std::filesystem::path(info.dli_fname)
                                     : std::filesystem::path();
}

namespace {
std::atomic<bool> gKeepImagesMapped{false};
}  // namespace

void KeepImagesMapped(bool on)
{
    gKeepImagesMapped.store(on);
}

struct Driver::State {
    std::string imageName;
    std::filesystem::path copy;
    void* handle = nullptr;  // mapped until unmapped, which may come after the unload
    std::unique_ptr<io::DriverHolder> driver;
    std::atomic<bool> loaded{false};  // cleared by whichever thread finishes the unload
    bool unloadRequested = false;     // Unload accepted; it may still wait for references

    ~State();
};

namespace {

// Unmaps the image and removes its private copy.
void Unmap(Driver::State& s)
{
    if (s.handle == nullptr) {
        return;
    }
    if (!gKeepImagesMapped.load()) {
        dlclose(s.handle);
    }
    s.handle = nullptr;
    std::error_code ignored;
    std::filesystem::remove(s.copy, ignored);
}

// Retires the image and bug-checks if it still holds pool (a leak the real verifier
// reports as DRIVER_VERIFIER_DETECTED_VIOLATION 0x62 when the driver unloads). The leaked
// blocks are described while the image is still mapped, so the report names the image and
// the routine that allocated each. Unmap false keeps the image mapped until its state
// goes: a waiting unload runs while the thread whose completion dropped the last reference
// may still be returning through the driver's code.
void CloseImage(Driver::State& s, bool unmap = true)
{
    auto leaked = pool::OutstandingFor(s.imageName);
    size_t bytes = 0;
    std::vector<verifier::LeakedBlock> leaks;
    for (const auto& block : leaked) {
        bytes += block.size;
        leaks.push_back({block.size, pool::TagText(block.tag), s.imageName,
                         verifier::DescribeAddress(block.caller)});
    }
    UnregisterImage(s.imageName);
    s.loaded = false;
    if (unmap) {
        Unmap(s);
    }
    if (leaked.empty()) {
        return;
    }
    verifier::BugCheckLeaks(verifier::kDriverVerifierDetectedViolation, 0x62,
                            reinterpret_cast<ULONG_PTR>(s.imageName.c_str()), leaked.size(), bytes,
                            "driver " + s.imageName + " unloaded without freeing " +
                                std::to_string(leaked.size()) + " pool block(s)",
                            verifier::LeakCheck::Unload, std::move(leaks));
}

// Calls the unload routine (in whichever thread the unload happens: the caller's, or the
// system worker's once a waiting unload's last reference went) and retires the image.
void FinishUnload(Driver::State& s, bool unmap)
{
    PDRIVER_OBJECT object = s.driver->Object();
    object->Flags |= DRVO_UNLOAD_INVOKED;
    object->DriverUnload(object);
    CloseImage(s, unmap);
}

}  // namespace

Driver::State::~State()
{
    Unmap(*this);
}

Driver::Driver(std::shared_ptr<State> state) : state_(std::move(state)) {}

Driver::~Driver()
{
    if (state_->loaded && !state_->unloadRequested && !Unload()) {
        CloseImage(*state_);  // no unload routine: the host still closes the image
    }
    if (state_->loaded) {
        io::WaitForSystemWorker();  // a close queued there may be what the unload waits for
    }
    if (state_->loaded) {
        verifier::Warn("driver unload still waits for its devices to be closed",
                       state_->imageName + " stays loaded until their last reference goes");
    }
}

std::unique_ptr<Driver> Driver::Load(const std::filesystem::path& image,
                                     const std::string& serviceName, NTSTATUS* status)
{
    NTSTATUS ignored;
    NTSTATUS& result = status ? *status : ignored;
    ImportReport imports = CheckImageImports(image);
    if (!imports.error.empty()) {
        result = STATUS_INVALID_IMAGE_FORMAT;
        return nullptr;
    }
    if (!imports.refused.empty()) {
        std::string names;
        for (const auto& name : imports.refused) {
            names += " " + name;
        }
        std::fprintf(stderr, "winsim loader: %s imports routines the kernel does not export:%s\n",
                     image.filename().c_str(), names.c_str());
        result = STATUS_PROCEDURE_NOT_FOUND;
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->imageName = image.filename().string();
    if (ImageLoaded(state->imageName)) {
        result = STATUS_OBJECT_NAME_COLLISION;
        return nullptr;
    }
    auto dir = std::filesystem::temp_directory_path() / ("winsim-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    state->copy = dir / (std::to_string(++gCopyNumber) + "-" + state->imageName);
    std::error_code copyError;
    std::filesystem::copy_file(image, state->copy,
                               std::filesystem::copy_options::overwrite_existing, copyError);
    if (copyError) {
        result = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    state->handle = dlopen(state->copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (state->handle == nullptr) {
        std::fprintf(stderr, "winsim loader: %s\n", dlerror());
        std::filesystem::remove(state->copy, copyError);
        result = STATUS_INVALID_IMAGE_FORMAT;
        return nullptr;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(state->handle, "DriverEntry"));
    if (entry == nullptr) {
        Unmap(*state);
        result = STATUS_PROCEDURE_NOT_FOUND;
        return nullptr;
    }
    RegisterImage(state->imageName, state->copy, state->handle);
    state->loaded = true;

    State& s = *state;
    s.driver = std::make_unique<io::DriverHolder>(serviceName);
    s.driver->Object()->DriverInit = entry;
    {
        tsan::HiddenLock lock(gImagesLock);
        for (const ImageRange& r : gImages) {
            if (r.handle == state->handle) {
                s.driver->Object()->DriverStart = reinterpret_cast<PVOID>(r.start);
                s.driver->Object()->DriverSize = ULONG(r.end - r.start);
            }
        }
    }

    KIRQL before = KeGetCurrentIrql();
    result = entry(s.driver->Object(), s.driver->RegistryPath());
    if (KeGetCurrentIrql() != before) {
        verifier::BugCheck(verifier::kDriverVerifierDetectedViolation, 0x3A, KeGetCurrentIrql(),
                           before, 0, "DriverEntry returned at another IRQL than it was called at",
                           reinterpret_cast<const void*>(entry));
    }
    if (!NT_SUCCESS(result)) {
        CloseImage(s);
        return nullptr;
    }
    io::FinishDriverInitialization(s.driver->Object());
    return std::unique_ptr<Driver>(new Driver(std::move(state)));
}

PDRIVER_OBJECT Driver::Object()
{
    return state_->driver->Object();
}

const std::string& Driver::ImageName() const
{
    return state_->imageName;
}

void* DriverSymbol(PDRIVER_OBJECT driver, const char* name)
{
    if (driver == nullptr || driver->DriverInit == nullptr) {
        return nullptr;
    }
    auto entry = reinterpret_cast<uintptr_t>(driver->DriverInit);
    tsan::HiddenLock lock(gImagesLock);
    for (const ImageRange& r : gImages) {
        if (entry >= r.start && entry < r.end) {
            return dlsym(r.handle, name);
        }
    }
    return nullptr;
}

void* Driver::Symbol(const char* name) const
{
    return state_->loaded ? dlsym(state_->handle, name) : nullptr;
}

bool Driver::Loaded() const
{
    return state_->loaded;
}

bool Driver::Unload()
{
    State& s = *state_;
    PDRIVER_OBJECT object = s.driver->Object();
    if (!s.loaded || object->DriverUnload == nullptr) {
        return false;
    }
    if (s.unloadRequested) {
        return true;
    }
    s.unloadRequested = true;
    // The state outlives this object while the unload waits: the last close finishes it.
    std::shared_ptr<State> state = state_;
    if (!io::DeferUnloadWhileReferenced(object, [state] { FinishUnload(*state, false); })) {
        FinishUnload(s, true);
    }
    return true;
}

}  // namespace winsim::ldr
