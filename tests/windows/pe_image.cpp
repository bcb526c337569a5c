// PE32+ reading for the kernel image checks. Offsets and constants are those of the
// Microsoft PE/COFF format description.
#include "windows/pe_image.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace olmardc::pe {
namespace {

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kSubsystemNative = 1;
constexpr uint16_t kSubsystemConsole = 3;  // IMAGE_SUBSYSTEM_WINDOWS_CUI
constexpr uint16_t kFileExecutableImage = 0x0002;
constexpr uint16_t kFileDll = 0x2000;
constexpr uint16_t kDllHighEntropyVa = 0x0020;
constexpr uint16_t kDllDynamicBase = 0x0040;
constexpr uint16_t kDllNxCompat = 0x0100;
constexpr uint32_t kSectionCode = 0x00000020;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionWrite = 0x80000000;
constexpr uint32_t kPageSize = 0x1000;

constexpr size_t kFileHeaderSize = 20;
constexpr size_t kOptionalHeaderSize = 240;  // PE32+ with all 16 data directories
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kImportDescriptorSize = 20;
constexpr size_t kRuntimeFunctionSize = 12;

constexpr size_t kDebugEntrySize = 28;
constexpr uint32_t kDebugTypeCodeView = 2;
constexpr uint32_t kCodeViewRsds = 0x53445352;  // "RSDS"
// The MSF 7.0 superblock's magic, which opens every PDB the debugger reads.
constexpr char kMsf70Magic[] = "Microsoft C/C++ MSF 7.00\r\n\x1a"
                               "DS\0\0";
constexpr size_t kMsf70MagicSize = 32;
constexpr uint32_t kPdbInfoStream = 1;

enum Directory : size_t {
    kImportDirectory = 1,
    kExceptionDirectory = 3,
    kBaseRelocationDirectory = 5,
    kDebugDirectory = 6,
    kTlsDirectory = 9,
    kDelayImportDirectory = 13,
};

struct Section {
    std::string Name;
    uint32_t VirtualAddress;
    uint32_t VirtualSize;
    uint32_t RawSize;
    uint32_t RawOffset;
    uint32_t Characteristics;
};

struct DataDirectory {
    uint32_t Rva;
    uint32_t Size;
};

std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Bounds-checked little-endian reads of the file and of the image's address space.
class Image {
public:
    explicit Image(std::span<const uint8_t> file) : file_(file) {}

    bool Has(size_t offset, size_t size) const
    {
        return offset <= file_.size() && size <= file_.size() - offset;
    }
    uint64_t Read(size_t offset, size_t size) const
    {
        uint64_t value = 0;
        if (!Has(offset, size)) {
            return 0;
        }
        for (size_t i = size; i > 0; --i) {
            value = value << 8 | file_[offset + i - 1];
        }
        return value;
    }
    uint16_t U16(size_t offset) const { return static_cast<uint16_t>(Read(offset, 2)); }
    uint32_t U32(size_t offset) const { return static_cast<uint32_t>(Read(offset, 4)); }
    uint64_t U64(size_t offset) const { return Read(offset, 8); }

    void SetLayout(std::vector<Section> sections, uint32_t headersSize)
    {
        sections_ = std::move(sections);
        headersSize_ = headersSize;
    }

    // The file offset of Size bytes at an RVA, when they are all backed by the file.
    std::optional<size_t> Offset(uint32_t rva, size_t size) const
    {
        if (rva < headersSize_) {
            return Has(rva, size) && rva + size <= headersSize_ ? std::optional<size_t>(rva)
                                                                : std::nullopt;
        }
        for (const Section& section : sections_) {
            if (rva >= section.VirtualAddress && rva - section.VirtualAddress < section.RawSize) {
                size_t delta = rva - section.VirtualAddress;
                if (size > section.RawSize - delta) {
                    return std::nullopt;
                }
                size_t offset = section.RawOffset + delta;
                return Has(offset, size) ? std::optional<size_t>(offset) : std::nullopt;
            }
        }
        return std::nullopt;
    }

    // A NUL-terminated name at an RVA (at most 512 characters).
    std::optional<std::string> Name(uint32_t rva) const
    {
        std::string name;
        for (uint32_t i = 0; i < 512; ++i) {
            std::optional<size_t> at = Offset(rva + i, 1);
            if (!at) {
                return std::nullopt;
            }
            char c = static_cast<char>(file_[*at]);
            if (c == '\0') {
                return name;
            }
            name.push_back(c);
        }
        return std::nullopt;
    }

private:
    std::span<const uint8_t> file_;
    std::vector<Section> sections_;
    uint32_t headersSize_ = 0;
};

void CheckRelocations(const Image& image, DataDirectory directory,
                      std::vector<std::string>& problems)
{
    if (directory.Rva == 0 || directory.Size == 0) {
        problems.push_back("no base relocation directory: the image cannot be loaded at any "
                           "address but its preferred one");
        return;
    }
    std::optional<size_t> start = image.Offset(directory.Rva, directory.Size);
    if (!start) {
        problems.push_back("the base relocation directory lies outside the file's data");
        return;
    }
    for (uint32_t used = 0; used < directory.Size;) {
        uint32_t blockSize = image.U32(*start + used + 4);
        if (directory.Size - used < 8 || blockSize < 8 || blockSize % 2 != 0 ||
            blockSize > directory.Size - used) {
            problems.push_back("malformed base relocation block at directory offset " + Hex(used));
            return;
        }
        used += blockSize;
    }
}

void CheckUnwindData(const Image& image, DataDirectory directory, uint32_t entryPoint,
                     std::vector<std::string>& problems)
{
    if (directory.Rva == 0 || directory.Size == 0) {
        problems.push_back("no exception directory (.pdata): x64 code needs unwind data");
        return;
    }
    std::optional<size_t> start = image.Offset(directory.Rva, directory.Size);
    if (!start || directory.Size % kRuntimeFunctionSize != 0) {
        problems.push_back("malformed exception directory (.pdata)");
        return;
    }
    bool entryCovered = false;
    for (uint32_t used = 0; used < directory.Size; used += kRuntimeFunctionSize) {
        uint32_t begin = image.U32(*start + used);
        uint32_t end = image.U32(*start + used + 4);
        if (begin >= end) {
            problems.push_back("exception directory entry with an empty range at " + Hex(begin));
            return;
        }
        entryCovered = entryCovered || (entryPoint >= begin && entryPoint < end);
    }
    if (!entryCovered) {
        problems.push_back("the entry point " + Hex(entryPoint) + " has no unwind data");
    }
}

// Program: a user-mode program's imports, checked by module only (ModuleAllowed).
void CheckImports(const Image& image, DataDirectory directory, const AllowList& allowed,
                  Report& report,
                  const std::function<bool(const std::string&)>* moduleAllowed = nullptr)
{
    if (directory.Rva == 0 || directory.Size == 0) {
        report.Problems.push_back(moduleAllowed != nullptr
                                      ? "no import directory: a program imports from the system"
                                      : "no import directory: a driver imports from the kernel");
        return;
    }
    for (uint32_t index = 0;; ++index) {
        std::optional<size_t> at =
            image.Offset(directory.Rva + index * kImportDescriptorSize, kImportDescriptorSize);
        if (!at) {
            report.Problems.push_back("the import directory is not terminated");
            return;
        }
        uint32_t lookupRva = image.U32(*at);
        uint32_t nameRva = image.U32(*at + 12);
        uint32_t addressRva = image.U32(*at + 16);
        if (lookupRva == 0 && nameRva == 0 && addressRva == 0) {
            break;
        }
        std::optional<std::string> module = image.Name(nameRva);
        if (!module) {
            report.Problems.push_back("unreadable module name in import descriptor " +
                                      std::to_string(index));
            return;
        }
        auto listed = allowed.Modules.find(*module);
        if (moduleAllowed != nullptr ? !(*moduleAllowed)(*module)
                                     : listed == allowed.Modules.end()) {
            report.Problems.push_back("imports from " + *module +
                                      ", which is not a module the allow-list names");
        }
        // The lookup table names the routines; the address table is a copy before binding.
        uint32_t table = lookupRva != 0 ? lookupRva : addressRva;
        for (uint32_t slot = 0;; ++slot) {
            std::optional<size_t> thunk = image.Offset(table + slot * 8, 8);
            if (!thunk) {
                report.Problems.push_back("the import lookup table of " + *module +
                                          " is not terminated");
                return;
            }
            uint64_t value = image.U64(*thunk);
            if (value == 0) {
                break;
            }
            Import import;
            import.Module = *module;
            if (value >> 63) {
                import.ByOrdinal = true;
                import.Ordinal = static_cast<uint16_t>(value);
                report.Problems.push_back("imports ordinal " + std::to_string(import.Ordinal) +
                                          " of " + *module + " by number, not by name");
            } else {
                std::optional<std::string> routine =
                    image.Name(static_cast<uint32_t>(value & 0x7FFFFFFF) + 2);
                if (!routine) {
                    report.Problems.push_back("unreadable routine name in the imports of " +
                                              *module);
                    return;
                }
                import.Routine = *routine;
                if (moduleAllowed == nullptr && listed != allowed.Modules.end() &&
                    listed->second.count(*routine) == 0) {
                    report.Problems.push_back(
                        "imports " + *module + "!" + *routine +
                        ", which the allow-list does not name: add it there if the driver "
                        "is meant to call it");
                }
            }
            report.Imports.push_back(import);
        }
    }
}

void CheckCodeView(const Image& image, DataDirectory directory, Report& report)
{
    const char* missing = "no CodeView debug record: a crash dump of the image cannot be "
                          "matched with its PDB";
    if (directory.Rva == 0 || directory.Size == 0) {
        report.Problems.push_back(missing);
        return;
    }
    std::optional<size_t> start = image.Offset(directory.Rva, directory.Size);
    if (!start || directory.Size % kDebugEntrySize != 0) {
        report.Problems.push_back("malformed debug directory");
        return;
    }
    for (uint32_t used = 0; used < directory.Size; used += kDebugEntrySize) {
        if (image.U32(*start + used + 12) != kDebugTypeCodeView) {
            continue;
        }
        uint32_t size = image.U32(*start + used + 16);
        uint32_t offset = image.U32(*start + used + 24);
        // Signature, GUID, age and at least the path's terminating NUL.
        if (size < 25 || !image.Has(offset, size)) {
            report.Problems.push_back("the CodeView record lies outside the file's data");
            return;
        }
        if (image.U32(offset) != kCodeViewRsds) {
            report.Problems.push_back("the CodeView record has signature " +
                                      Hex(image.U32(offset)) + ", not RSDS (a PDB 7.0 record)");
            return;
        }
        CodeViewRecord record;
        for (size_t i = 0; i < record.Guid.size(); ++i) {
            record.Guid[i] = static_cast<uint8_t>(image.Read(offset + 4 + i, 1));
        }
        record.Age = image.U32(offset + 20);
        for (size_t i = 24; i < size && image.Read(offset + i, 1) != 0; ++i) {
            record.PdbPath.push_back(static_cast<char>(image.Read(offset + i, 1)));
        }
        if (record.PdbPath.empty() || record.PdbPath.size() + 25 > size) {
            report.Problems.push_back("the CodeView record names no PDB file");
            return;
        }
        if (std::all_of(record.Guid.begin(), record.Guid.end(), [](uint8_t b) { return b == 0; })) {
            report.Problems.push_back("the CodeView record's GUID is zero: it matches no PDB");
            return;
        }
        report.CodeView = record;
        return;
    }
    report.Problems.push_back(missing);
}

}  // namespace

namespace {

// The streams of an MSF 7.0 file: the superblock, the block map and the stream directory.
class Msf {
public:
    // Empty *error: the file's stream directory was read.
    Msf(std::span<const uint8_t> pdb, std::string* error) : pdb_(pdb), file_(pdb)
    {
        if (!file_.Has(0, kMsf70MagicSize + 24) ||
            std::memcmp(pdb.data(), kMsf70Magic, kMsf70MagicSize) != 0) {
            *error = "not a PDB: no MSF 7.0 header";
            return;
        }
        blockSize_ = file_.U32(32);
        blockCount_ = file_.U32(40);
        uint32_t directoryBytes = file_.U32(44);
        if (blockSize_ < 512 || (blockSize_ & (blockSize_ - 1)) != 0 ||
            uint64_t{blockCount_} * blockSize_ > pdb.size()) {
            *error = "malformed MSF superblock";
            return;
        }
        std::optional<size_t> map = Block(file_.U32(52));
        uint32_t directoryBlocks = (directoryBytes + blockSize_ - 1) / blockSize_;
        if (!map || directoryBytes < 4 || directoryBlocks * 4 > blockSize_) {
            *error = "malformed MSF stream directory";
            return;
        }
        for (uint32_t i = 0; i < directoryBlocks; ++i) {
            std::optional<size_t> at = Block(file_.U32(*map + i * 4));
            if (!at) {
                *error = "malformed MSF stream directory";
                return;
            }
            directory_.insert(directory_.end(), pdb.begin() + *at, pdb.begin() + *at + blockSize_);
        }
        directory_.resize(directoryBytes);
        Image dir(directory_);
        uint32_t count = dir.U32(0);
        if (!dir.Has(4, size_t{count} * 4)) {
            *error = "malformed MSF stream directory";
            return;
        }
        size_t blocks = 4 + size_t{count} * 4;
        for (uint32_t s = 0; s < count; ++s) {
            uint32_t size = dir.U32(4 + s * 4);
            size = size == 0xFFFFFFFF ? 0 : size;
            streams_.push_back({size, blocks});
            blocks += size_t{(size + blockSize_ - 1) / blockSize_} * 4;
        }
        if (!dir.Has(0, blocks)) {
            *error = "malformed MSF stream directory";
        }
    }

    // A stream's bytes, or nullopt when it does not exist or its blocks are not in the file.
    std::optional<std::vector<uint8_t>> Stream(uint32_t index) const
    {
        if (index >= streams_.size()) {
            return std::nullopt;
        }
        Image dir(directory_);
        std::vector<uint8_t> bytes;
        uint32_t size = streams_[index].Size;
        for (uint32_t b = 0; b * blockSize_ < size; ++b) {
            std::optional<size_t> at = Block(dir.U32(streams_[index].BlocksAt + b * 4));
            if (!at) {
                return std::nullopt;
            }
            bytes.insert(bytes.end(), pdb_.begin() + *at, pdb_.begin() + *at + blockSize_);
        }
        bytes.resize(size);
        return bytes;
    }

private:
    std::optional<size_t> Block(uint32_t index) const
    {
        size_t at = size_t{index} * blockSize_;
        return index < blockCount_ && file_.Has(at, blockSize_) ? std::optional<size_t>(at)
                                                                : std::nullopt;
    }

    struct StreamEntry {
        uint32_t Size;
        size_t BlocksAt;  // where the directory lists its blocks
    };
    std::span<const uint8_t> pdb_;
    Image file_;
    uint32_t blockSize_ = 0;
    uint32_t blockCount_ = 0;
    std::vector<uint8_t> directory_;
    std::vector<StreamEntry> streams_;
};

constexpr uint32_t kDbiStream = 3;
constexpr uint16_t kSymbolPublic32 = 0x110E;  // S_PUB32
constexpr uint32_t kPublicFunction = 0x2;

}  // namespace

std::vector<std::string> CheckPdb(std::span<const uint8_t> pdb, const CodeViewRecord& record)
{
    std::string error;
    Msf msf(pdb, &error);
    if (!error.empty()) {
        return {error};
    }
    std::optional<std::vector<uint8_t>> info = msf.Stream(kPdbInfoStream);
    if (!info || info->size() < 28) {
        return {"the PDB has no information stream"};
    }
    // Version, signature, age, GUID.
    uint32_t age = Image(*info).U32(8);
    if (std::memcmp(info->data() + 12, record.Guid.data(), record.Guid.size()) != 0) {
        return {"the PDB's GUID is not the image's: it is the PDB of another build"};
    }
    if (age != record.Age) {
        return {"the PDB's age " + std::to_string(age) + " is not the image's " +
                std::to_string(record.Age)};
    }
    return {};
}

std::optional<std::vector<PublicSymbol>> PdbPublics(std::span<const uint8_t> pdb)
{
    std::string error;
    Msf msf(pdb, &error);
    std::optional<std::vector<uint8_t>> dbi = error.empty() ? msf.Stream(kDbiStream) : std::nullopt;
    if (!dbi || dbi->size() < 22) {
        return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> records = msf.Stream(Image(*dbi).U16(20));
    if (!records) {
        return std::nullopt;
    }
    Image symbols(*records);
    std::vector<PublicSymbol> publics;
    for (size_t at = 0; symbols.Has(at, 4);) {
        uint16_t length = symbols.U16(at);
        if (length < 2 || !symbols.Has(at + 2, length)) {
            return std::nullopt;
        }
        if (symbols.U16(at + 2) == kSymbolPublic32 && length >= 12) {
            PublicSymbol symbol;
            symbol.Function = (symbols.U32(at + 4) & kPublicFunction) != 0;
            symbol.Offset = symbols.U32(at + 8);
            symbol.Section = symbols.U16(at + 12);
            for (size_t c = at + 14; c < at + 2 + length && symbols.Read(c, 1) != 0; ++c) {
                symbol.Name.push_back(static_cast<char>(symbols.Read(c, 1)));
            }
            publics.push_back(std::move(symbol));
        }
        at += 2 + size_t{length};
    }
    return publics;
}

std::vector<std::string> CheckStackCookie(std::span<const uint8_t> file,
                                          const std::vector<SectionHeader>& sections,
                                          const std::vector<PublicSymbol>& publics,
                                          std::string* where)
{
    const PublicSymbol* guard = nullptr;
    const PublicSymbol* failure = nullptr;
    for (const PublicSymbol& symbol : publics) {
        guard = symbol.Name == "__stack_chk_guard" && !symbol.Function ? &symbol : guard;
        failure = symbol.Name == "__stack_chk_fail" && symbol.Function ? &symbol : failure;
    }
    if (guard == nullptr) {
        return {"no stack cookie (__stack_chk_guard): the image is not built with stack "
                "protection"};
    }
    if (failure == nullptr) {
        return {"no cookie check failure routine (__stack_chk_fail) of the image's own"};
    }
    if (guard->Section == 0 || guard->Section > sections.size()) {
        return {"the stack cookie lies in no section of the image"};
    }
    const SectionHeader& section = sections[guard->Section - 1];
    if ((section.Characteristics & kSectionWrite) == 0 ||
        (section.Characteristics & kSectionExecute) != 0) {
        return {"the stack cookie lies in " + section.Name +
                ", not in writable data: DriverEntry cannot set it"};
    }
    Image image(file);
    if (guard->Offset + uint64_t{8} > section.RawSize ||
        image.U64(section.RawOffset + guard->Offset) == 0) {
        return {"the stack cookie has no initial value in the file"};
    }
    *where = section.Name + "+" + Hex(guard->Offset);
    return {};
}

std::string PdbBesideImage(const std::string& imagePath, const CodeViewRecord& record)
{
    size_t name = record.PdbPath.find_last_of("/\\");
    std::string file = name == std::string::npos ? record.PdbPath : record.PdbPath.substr(name + 1);
    size_t dir = imagePath.find_last_of('/');
    return dir == std::string::npos ? file : imagePath.substr(0, dir + 1) + file;
}

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) <
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<AllowList> ParseAllowList(std::string_view text, std::string* error)
{
    AllowList list;
    std::set<std::string>* current = nullptr;
    size_t lineNumber = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNumber;
        line = line.substr(0, line.find('#'));
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
            line.remove_prefix(1);
        }
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        if (line.front() == '[' && line.back() == ']' && line.size() > 2) {
            current = &list.Modules[std::string(line.substr(1, line.size() - 2))];
            continue;
        }
        bool isName = std::all_of(line.begin(), line.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        });
        if (current == nullptr || !isName) {
            if (error != nullptr) {
                *error = "line " + std::to_string(lineNumber) + ": expected " +
                         (current == nullptr ? "a [module] line" : "one routine name") +
                         ", found \"" + std::string(line) + "\"";
            }
            return std::nullopt;
        }
        current->insert(std::string(line));
    }
    return list;
}

uint32_t ComputeChecksum(std::span<const uint8_t> file, size_t checksumOffset)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < file.size(); i += 2) {
        uint32_t word = file[i];
        if (i + 1 < file.size()) {
            word |= static_cast<uint32_t>(file[i + 1]) << 8;
        }
        if (i >= checksumOffset && i < checksumOffset + 4) {
            word = 0;
        }
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + file.size());
}

namespace {

// Where the headers an image check reads lie.
struct Headers {
    uint16_t SectionCount;
    uint16_t OptionalSize;
    size_t Optional;  // offset of the PE32+ optional header
};

// The MZ and PE headers and the file header's checks, common to every x86-64 image; nothing
// when what follows cannot be read. Kind names the image in the DLL problem.
std::optional<Headers> ReadHeaders(Image& image, const char* kind,
                                   std::vector<std::string>& problems)
{
    if (!image.Has(0, 64) || image.U16(0) != 0x5A4D) {
        problems.push_back("not an executable image: no MZ header");
        return std::nullopt;
    }
    uint32_t pe = image.U32(0x3C);
    if (!image.Has(pe, 4 + kFileHeaderSize) || image.U32(pe) != 0x00004550) {
        problems.push_back("not a PE image: no PE signature");
        return std::nullopt;
    }
    size_t fileHeader = pe + 4;
    uint16_t machine = image.U16(fileHeader);
    uint16_t characteristics = image.U16(fileHeader + 18);
    Headers headers{image.U16(fileHeader + 2), image.U16(fileHeader + 16),
                    fileHeader + kFileHeaderSize};
    if (machine != kMachineAmd64) {
        problems.push_back("machine " + Hex(machine) + ", not x86-64 (0x8664)");
    }
    if ((characteristics & kFileExecutableImage) == 0) {
        problems.push_back("not marked as an executable image");
    }
    if ((characteristics & kFileDll) != 0) {
        problems.push_back(std::string("marked as a DLL: a ") + kind + " is an executable image");
    }
    if (headers.OptionalSize < kOptionalHeaderSize ||
        !image.Has(headers.Optional, kOptionalHeaderSize) ||
        image.U16(headers.Optional) != kMagicPe32Plus) {
        problems.push_back("no PE32+ optional header (magic 0x20B)");
        return std::nullopt;
    }
    return headers;
}

// Reads the section table into Image's layout and Report, flagging a section both writable and
// executable and an entry point outside code. False when the table runs past the file's end.
bool ReadSections(Image& image, size_t table, uint16_t sectionCount, uint32_t entryPoint,
                  uint32_t headersSize, Report& report)
{
    std::vector<std::string>& problems = report.Problems;
    std::vector<Section> sections;
    if (!image.Has(table, size_t{sectionCount} * kSectionHeaderSize)) {
        problems.push_back("the section table runs past the end of the file");
        return false;
    }
    bool entryInCode = false;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        size_t at = table + i * kSectionHeaderSize;
        Section section;
        for (size_t c = 0; c < 8 && image.Read(at + c, 1) != 0; ++c) {
            section.Name.push_back(static_cast<char>(image.Read(at + c, 1)));
        }
        section.VirtualSize = image.U32(at + 8);
        section.VirtualAddress = image.U32(at + 12);
        section.RawSize = image.U32(at + 16);
        section.RawOffset = image.U32(at + 20);
        section.Characteristics = image.U32(at + 36);
        if ((section.Characteristics & kSectionWrite) != 0 &&
            (section.Characteristics & kSectionExecute) != 0) {
            problems.push_back("section " + section.Name + " is both writable and executable");
        }
        uint32_t span = std::max(section.VirtualSize, section.RawSize);
        if ((section.Characteristics & (kSectionExecute | kSectionCode)) != 0 &&
            entryPoint >= section.VirtualAddress && entryPoint - section.VirtualAddress < span) {
            entryInCode = true;
        }
        sections.push_back(section);
        report.Sections.push_back({section.Name, section.VirtualAddress, section.RawSize,
                                   section.RawOffset, section.Characteristics});
    }
    image.SetLayout(std::move(sections), headersSize);
    if (!entryInCode) {
        problems.push_back("the entry point " + Hex(entryPoint) + " is not in a code section");
    }
    return true;
}

}  // namespace

Report CheckKernelImage(std::span<const uint8_t> file, const AllowList& allowed)
{
    Report report;
    std::vector<std::string>& problems = report.Problems;
    Image image(file);
    std::optional<Headers> headers = ReadHeaders(image, "driver", problems);
    if (!headers) {
        return report;
    }
    const uint16_t sectionCount = headers->SectionCount;
    const uint16_t optionalSize = headers->OptionalSize;
    const size_t optional = headers->Optional;
    uint32_t entryPoint = image.U32(optional + 16);
    uint32_t sectionAlignment = image.U32(optional + 32);
    uint32_t headersSize = image.U32(optional + 60);
    uint32_t checksum = image.U32(optional + 64);
    uint16_t subsystem = image.U16(optional + 68);
    uint16_t dllCharacteristics = image.U16(optional + 70);
    if (subsystem != kSubsystemNative) {
        problems.push_back("subsystem " + std::to_string(subsystem) + ", not native (1)");
    }
    // Both name the oldest Windows the image runs on: the INF's decoration says the same.
    std::string osVersion =
        std::to_string(image.U16(optional + 40)) + "." + std::to_string(image.U16(optional + 42));
    std::string subsystemVersion =
        std::to_string(image.U16(optional + 48)) + "." + std::to_string(image.U16(optional + 50));
    if (osVersion != subsystemVersion) {
        problems.push_back("operating-system version " + osVersion + " but subsystem version " +
                           subsystemVersion);
    }
    if ((dllCharacteristics & kDllDynamicBase) == 0 || (dllCharacteristics & kDllNxCompat) == 0) {
        problems.push_back("not marked for dynamic base and NX compatibility");
    }
    if (sectionAlignment != kPageSize) {
        problems.push_back("section alignment " + Hex(sectionAlignment) +
                           ", not the page size: sections cannot be protected apart");
    }
    uint32_t expected = ComputeChecksum(file, optional + 64);
    if (checksum != expected) {
        problems.push_back("checksum " + Hex(checksum) + " in the header, " + Hex(expected) +
                           " computed: the kernel refuses the image");
    }

    auto directory = [&](Directory which) {
        return DataDirectory{image.U32(optional + 112 + which * 8),
                             image.U32(optional + 112 + which * 8 + 4)};
    };

    if (!ReadSections(image, optional + optionalSize, sectionCount, entryPoint, headersSize,
                      report)) {
        return report;
    }

    CheckRelocations(image, directory(kBaseRelocationDirectory), problems);
    CheckUnwindData(image, directory(kExceptionDirectory), entryPoint, problems);
    if (directory(kTlsDirectory).Size != 0) {
        problems.push_back("has a TLS directory, which kernel images cannot have");
    }
    if (directory(kDelayImportDirectory).Size != 0) {
        problems.push_back("has delay-load imports, which the kernel's loader does not resolve");
    }
    CheckImports(image, directory(kImportDirectory), allowed, report);
    CheckCodeView(image, directory(kDebugDirectory), report);
    return report;
}

std::optional<std::vector<std::string>> ParseModuleList(std::string_view text, std::string* error)
{
    std::vector<std::string> modules;
    size_t number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        line = line.substr(0, line.find('#'));
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.remove_suffix(1);
        }
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
            line.remove_prefix(1);
        }
        if (line.empty()) {
            continue;
        }
        if (line.find_first_of(" \t[]") != std::string_view::npos ||
            line.find('*') != line.rfind('*') ||
            (line.find('*') != std::string_view::npos && line.find('*') != line.size() - 1)) {
            *error = "line " + std::to_string(number) +
                     ": one module name a line, with at most a trailing '*'";
            return std::nullopt;
        }
        modules.emplace_back(line);
    }
    return modules;
}

bool ModuleListed(const std::vector<std::string>& modules, const std::string& module)
{
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        return s;
    };
    std::string name = lower(module);
    for (const std::string& entry : modules) {
        std::string pattern = lower(entry);
        bool prefix = !pattern.empty() && pattern.back() == '*';
        if (prefix ? name.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0 : name == pattern) {
            return true;
        }
    }
    return false;
}

Report CheckProgramImage(std::span<const uint8_t> file, const std::vector<std::string>& modules)
{
    Report report;
    std::vector<std::string>& problems = report.Problems;
    Image image(file);
    std::optional<Headers> headers = ReadHeaders(image, "program", problems);
    if (!headers) {
        return report;
    }
    const uint16_t sectionCount = headers->SectionCount;
    const uint16_t optionalSize = headers->OptionalSize;
    const size_t optional = headers->Optional;
    uint32_t entryPoint = image.U32(optional + 16);
    uint32_t headersSize = image.U32(optional + 60);
    uint16_t subsystem = image.U16(optional + 68);
    uint16_t dllCharacteristics = image.U16(optional + 70);
    if (subsystem != kSubsystemConsole) {
        problems.push_back("subsystem " + std::to_string(subsystem) + ", not console (3)");
    }
    if ((dllCharacteristics & kDllNxCompat) == 0) {
        problems.push_back("not marked NX-compatible: data pages would be executable");
    }
    if ((dllCharacteristics & kDllDynamicBase) == 0) {
        problems.push_back("not marked for dynamic base: ASLR would not move it");
    }
    if ((dllCharacteristics & kDllHighEntropyVa) == 0) {
        problems.push_back("not marked for high-entropy addresses: ASLR would use 32 bits");
    }
    auto directory = [&](Directory which) {
        return DataDirectory{image.U32(optional + 112 + which * 8),
                             image.U32(optional + 112 + which * 8 + 4)};
    };
    if (!ReadSections(image, optional + optionalSize, sectionCount, entryPoint, headersSize,
                      report)) {
        return report;
    }
    // Dynamic base moves the image only where it can be relocated.
    CheckRelocations(image, directory(kBaseRelocationDirectory), problems);
    if (directory(kDelayImportDirectory).Size != 0) {
        problems.push_back("has delay-load imports, which this check does not read");
    }
    std::function<bool(const std::string&)> listed = [&](const std::string& module) {
        return ModuleListed(modules, module);
    };
    CheckImports(image, directory(kImportDirectory), AllowList{}, report, &listed);
    return report;
}

}  // namespace olmardc::pe
