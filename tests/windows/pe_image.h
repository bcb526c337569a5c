// Checks of a Windows x86-64 kernel image (PE32+) as the kernel's loader and the driver
// signing rules see it: the headers, the checksum, relocations, unwind data, section
// protections and the import table against an allow-list of modules and routines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace olmardc::pe {

// Module names compare as the loader compares them: without regard to case.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// The routines an image may import, by module. Text form: "[module]" lines open a module's
// list, each following line names one routine, '#' starts a comment.
struct AllowList {
    std::map<std::string, std::set<std::string>, CaseInsensitiveLess> Modules;
};

// The list, or nullopt with *error saying which line is wrong.
std::optional<AllowList> ParseAllowList(std::string_view text, std::string* error);

struct Import {
    std::string Module;
    std::string Routine;  // empty for an import by ordinal
    bool ByOrdinal = false;
    uint16_t Ordinal = 0;
};

// The image's CodeView debug record (RSDS): what the debugger matches a PDB against.
struct CodeViewRecord {
    std::array<uint8_t, 16> Guid{};
    uint32_t Age = 0;
    std::string PdbPath;  // as the linker wrote it
};

struct SectionHeader {
    std::string Name;
    uint32_t VirtualAddress = 0;
    uint32_t RawSize = 0;
    uint32_t RawOffset = 0;
    uint32_t Characteristics = 0;
};

struct Report {
    std::vector<std::string> Problems;  // empty: the image passes
    std::vector<Import> Imports;        // as far as the import table could be read
    std::optional<CodeViewRecord> CodeView;
    std::vector<SectionHeader> Sections;  // in the section table's order
};

// A public symbol of a PDB: Section is the image's section number, counted from 1.
struct PublicSymbol {
    std::string Name;
    uint16_t Section = 0;
    uint32_t Offset = 0;
    bool Function = false;
};

// The PE checksum (imagehlp's CheckSumMappedFile): the file summed as 16-bit words with the
// carries folded back in, the checksum field itself counted as zero, plus the file size.
uint32_t ComputeChecksum(std::span<const uint8_t> file, size_t checksumOffset);

// Everything the kernel image must be: PE32+ for x86-64, an executable (not a DLL) of the
// native subsystem, a valid checksum, base relocations, an exception directory covering
// the entry point, page-aligned sections none both writable and executable, no TLS or
// delay imports, imports by name only of the allow-list's routines, and a CodeView debug
// record naming the image's PDB.
Report CheckKernelImage(std::span<const uint8_t> file, const AllowList& allowed);

// The problems of a PDB for an image's CodeView record: an MSF 7.0 file whose PDB
// information stream carries the record's GUID and age, else the debugger refuses it.
std::vector<std::string> CheckPdb(std::span<const uint8_t> pdb, const CodeViewRecord& record);

// The PDB's public symbols (S_PUB32 records of its symbol record stream), or nullopt when
// they cannot be read.
std::optional<std::vector<PublicSymbol>> PdbPublics(std::span<const uint8_t> pdb);

// The problems of an image's stack protection as its PDB shows it: a stack cookie
// (__stack_chk_guard) in writable data with a non-zero initial value, and a failure routine
// (__stack_chk_fail) of the image's own. On success *where says where the cookie lies.
std::vector<std::string> CheckStackCookie(std::span<const uint8_t> file,
                                          const std::vector<SectionHeader>& sections,
                                          const std::vector<PublicSymbol>& publics,
                                          std::string* where);

// Where the PDB of an image lies: beside it, under the file name the record carries.
std::string PdbBesideImage(const std::string& imagePath, const CodeViewRecord& record);

// The modules a user-mode program may import from: one name a line ("kernel32.dll"), a
// trailing '*' for a family ("api-ms-win-crt-*"), '#' starting a comment. Nothing, with
// *error naming the line, for a malformed list.
std::optional<std::vector<std::string>> ParseModuleList(std::string_view text, std::string* error);
bool ModuleListed(const std::vector<std::string>& modules, const std::string& module);

// Everything a console program of the product must be: PE32+ for x86-64, an executable of the
// console subsystem, NX-compatible with a dynamic base and high-entropy addresses (and the
// relocations that need), no section both writable and executable, imports only from the
// listed modules.
Report CheckProgramImage(std::span<const uint8_t> file, const std::vector<std::string>& modules);

}  // namespace olmardc::pe
