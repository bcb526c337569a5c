// The kernel image checks on small hand-made PE32+ images: a well-formed one passes, and
// each defect a driver image must not have is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "windows/pe_image.h"

namespace olmardc::pe {
namespace {

// What the hand-made image is: four sections (.text, .rdata with the imports, .pdata,
// .reloc) at RVAs 0x1000..0x4000, each 0x400 bytes of file from offset 0x400 on.
struct ImageLayout {
    uint16_t Machine = 0x8664;
    uint16_t Characteristics = 0x0022;  // executable image, large address aware
    uint16_t Subsystem = 1;
    uint16_t OsMajorVersion = 10;  // the subsystem's major version is 10
    uint16_t DllCharacteristics = 0x0160;
    uint32_t SectionAlignment = 0x1000;
    uint32_t TextCharacteristics = 0x60000020;  // code, execute, read
    bool Relocations = true;
    bool UnwindData = true;
    bool Tls = false;
    bool CorruptChecksum = false;
    bool OrdinalImport = false;
    // The CodeView record: RSDS, a GUID, an age and the PDB's name.
    bool DebugDirectory = true;
    uint32_t CodeViewSignature = 0x53445352;
    bool ZeroGuid = false;
    std::string PdbPath = "C:\\build\\probe.pdb";
    std::vector<std::pair<std::string, std::vector<std::string>>> Imports = {
        {"ntoskrnl.exe", {"IoCreateDevice", "ExAllocatePoolWithTag"}},
        {"HAL.dll", {"KeStallExecutionProcessor"}},
    };
};

constexpr uint32_t kPeOffset = 0x80;
constexpr uint32_t kOptional = kPeOffset + 4 + 20;
constexpr uint32_t kSectionTable = kOptional + 240;
constexpr uint32_t kEntryPoint = 0x1010;
// The debug directory's one entry and the CodeView record it points at, in .rdata.
constexpr uint32_t kDebugEntryRva = 0x2280;
constexpr uint32_t kCodeViewRva = 0x22A0;
constexpr uint8_t kGuid[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr uint32_t kAge = 3;

void Put(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, size_t size)
{
    if (bytes.size() < offset + size) {
        bytes.resize(offset + size);
    }
    for (size_t i = 0; i < size; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void PutName(std::vector<uint8_t>& bytes, size_t offset, const std::string& name)
{
    if (bytes.size() < offset + name.size() + 1) {
        bytes.resize(offset + name.size() + 1);
    }
    std::memcpy(bytes.data() + offset, name.c_str(), name.size() + 1);
}

// The import directory, laid out from RVA 0x2000: descriptors, then per module its lookup
// and address tables, its routines' hint/name entries and its name.
std::vector<uint8_t> BuildImports(const ImageLayout& layout)
{
    std::vector<uint8_t> rdata((layout.Imports.size() + 1) * 20, 0);
    for (size_t m = 0; m < layout.Imports.size(); ++m) {
        const auto& [module, routines] = layout.Imports[m];
        size_t tableSize = (routines.size() + 1) * 8;
        size_t lookup = rdata.size();
        size_t address = lookup + tableSize;
        rdata.resize(address + tableSize, 0);
        for (size_t r = 0; r < routines.size(); ++r) {
            uint64_t thunk = 0x2000 + rdata.size();
            if (layout.OrdinalImport && m == 0 && r == 0) {
                thunk = (uint64_t{1} << 63) | 17;
            } else {
                Put(rdata, rdata.size(), 0, 2);  // hint
                PutName(rdata, rdata.size(), routines[r]);
            }
            Put(rdata, lookup + r * 8, thunk, 8);
            Put(rdata, address + r * 8, thunk, 8);
        }
        uint32_t name = static_cast<uint32_t>(0x2000 + rdata.size());
        PutName(rdata, rdata.size(), module);
        Put(rdata, m * 20, 0x2000 + lookup, 4);
        Put(rdata, m * 20 + 12, name, 4);
        Put(rdata, m * 20 + 16, 0x2000 + address, 4);
    }
    return rdata;
}

std::vector<uint8_t> BuildImage(const ImageLayout& layout)
{
    std::vector<uint8_t> file(0x1400, 0);
    Put(file, 0, 0x5A4D, 2);
    Put(file, 0x3C, kPeOffset, 4);
    Put(file, kPeOffset, 0x00004550, 4);
    Put(file, kPeOffset + 4, layout.Machine, 2);
    Put(file, kPeOffset + 6, 4, 2);  // sections
    Put(file, kPeOffset + 20, 240, 2);
    Put(file, kPeOffset + 22, layout.Characteristics, 2);

    Put(file, kOptional, 0x20B, 2);
    Put(file, kOptional + 16, kEntryPoint, 4);
    Put(file, kOptional + 24, 0x140000000, 8);
    Put(file, kOptional + 32, layout.SectionAlignment, 4);
    Put(file, kOptional + 36, 0x200, 4);
    Put(file, kOptional + 40, layout.OsMajorVersion, 2);
    Put(file, kOptional + 48, 10, 2);
    Put(file, kOptional + 56, 0x5000, 4);  // SizeOfImage
    Put(file, kOptional + 60, 0x400, 4);   // SizeOfHeaders
    Put(file, kOptional + 68, layout.Subsystem, 2);
    Put(file, kOptional + 70, layout.DllCharacteristics, 2);
    Put(file, kOptional + 108, 16, 4);

    std::vector<uint8_t> rdata = BuildImports(layout);
    EXPECT_LE(rdata.size(), kDebugEntryRva - 0x2000u)
        << "the hand-made import table outgrew its part of the section";
    auto directory = [&](size_t index, uint32_t rva, uint32_t size) {
        Put(file, kOptional + 112 + index * 8, rva, 4);
        Put(file, kOptional + 112 + index * 8 + 4, size, 4);
    };
    directory(1, 0x2000, static_cast<uint32_t>((layout.Imports.size() + 1) * 20));
    if (layout.UnwindData) {
        directory(3, 0x3000, 12);
    }
    if (layout.Relocations) {
        directory(5, 0x4000, 12);
    }
    if (layout.Tls) {
        directory(9, 0x2300, 40);
    }
    if (layout.DebugDirectory) {
        directory(6, kDebugEntryRva, 28);
    }

    struct {
        const char* Name;
        uint32_t Characteristics;
    } sections[] = {{".text", layout.TextCharacteristics},
                    {".rdata", 0x40000040},
                    {".pdata", 0x40000040},
                    {".reloc", 0x42000040}};
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t at = kSectionTable + i * 40;
        PutName(file, at, sections[i].Name);
        Put(file, at + 8, 0x400, 4);              // VirtualSize
        Put(file, at + 12, 0x1000 * (i + 1), 4);  // VirtualAddress
        Put(file, at + 16, 0x400, 4);             // SizeOfRawData
        Put(file, at + 20, 0x400 * (i + 1), 4);   // PointerToRawData
        Put(file, at + 36, sections[i].Characteristics, 4);
    }
    file[0x400 + (kEntryPoint - 0x1000)] = 0xC3;  // ret
    std::memcpy(file.data() + 0x800, rdata.data(), rdata.size());
    uint32_t entry = 0x800 + (kDebugEntryRva - 0x2000);
    uint32_t record = 0x800 + (kCodeViewRva - 0x2000);
    uint32_t recordSize = static_cast<uint32_t>(24 + layout.PdbPath.size() + 1);
    Put(file, entry + 12, 2, 4);  // IMAGE_DEBUG_TYPE_CODEVIEW
    Put(file, entry + 16, recordSize, 4);
    Put(file, entry + 20, kCodeViewRva, 4);
    Put(file, entry + 24, record, 4);
    Put(file, record, layout.CodeViewSignature, 4);
    if (!layout.ZeroGuid) {
        std::memcpy(file.data() + record + 4, kGuid, sizeof(kGuid));
    }
    Put(file, record + 20, kAge, 4);
    PutName(file, record + 24, layout.PdbPath);
    Put(file, 0xC00, 0x1000, 4);  // RUNTIME_FUNCTION: the entry routine, and its unwind info
    Put(file, 0xC04, 0x1020, 4);
    Put(file, 0xC08, 0x2380, 4);
    Put(file, 0x1000, 0x1000, 4);  // one relocation block: page 0x1000, two padding entries
    Put(file, 0x1004, 12, 4);

    uint32_t checksum = ComputeChecksum(file, kOptional + 64);
    Put(file, kOptional + 64, layout.CorruptChecksum ? checksum + 1 : checksum, 4);
    return file;
}

AllowList Allowed()
{
    std::string error;
    std::optional<AllowList> list = ParseAllowList("# kernel and HAL\n"
                                                   "[ntoskrnl.exe]\n"
                                                   "IoCreateDevice\n"
                                                   "ExAllocatePoolWithTag  # pool\n"
                                                   "\n"
                                                   "[HAL.dll]\n"
                                                   "KeStallExecutionProcessor\n",
                                                   &error);
    EXPECT_TRUE(list.has_value()) << error;
    return list.value_or(AllowList{});
}

std::string Joined(const std::vector<std::string>& problems)
{
    std::string text;
    for (const std::string& problem : problems) {
        text += "\n  " + problem;
    }
    return text;
}

TEST(KernelImageCheck, WellFormedImagePassesAndListsItsImports)
{
    Report report = CheckKernelImage(BuildImage(ImageLayout{}), Allowed());
    EXPECT_TRUE(report.Problems.empty()) << "problems:" << Joined(report.Problems);
    std::vector<std::string> imports;
    for (const Import& import : report.Imports) {
        imports.push_back(import.Module + "!" + import.Routine);
    }
    EXPECT_EQ(imports, (std::vector<std::string>{"ntoskrnl.exe!IoCreateDevice",
                                                 "ntoskrnl.exe!ExAllocatePoolWithTag",
                                                 "HAL.dll!KeStallExecutionProcessor"}));
}

TEST(KernelImageCheck, CodeViewRecordIsReadAndItsPdbFoundBesideTheImage)
{
    Report report = CheckKernelImage(BuildImage(ImageLayout{}), Allowed());
    ASSERT_TRUE(report.CodeView.has_value()) << "problems:" << Joined(report.Problems);
    EXPECT_TRUE(std::equal(std::begin(kGuid), std::end(kGuid), report.CodeView->Guid.begin()));
    EXPECT_EQ(report.CodeView->Age, kAge);
    EXPECT_EQ(report.CodeView->PdbPath, "C:\\build\\probe.pdb");
    EXPECT_EQ(PdbBesideImage("out/probe.sys", *report.CodeView), "out/probe.pdb");
    CodeViewRecord forward = *report.CodeView;
    forward.PdbPath = "/tmp/b/olmardc.pdb";
    EXPECT_EQ(PdbBesideImage("olmardc.sys", forward), "olmardc.pdb");
}

// A PDB as the MSF 7.0 format lays it out, in 512-byte blocks: the superblock, the block
// map, the stream directory, the PDB information stream (1), the DBI stream (3) and the
// symbol record stream (4) with the public symbols given.
std::vector<uint8_t> BuildPdb(const uint8_t (&guid)[16], uint32_t age,
                              const std::vector<PublicSymbol>& publics = {})
{
    std::vector<uint8_t> records;
    for (const PublicSymbol& symbol : publics) {
        size_t at = records.size();
        size_t length = 2 + 4 + 4 + 2 + symbol.Name.size() + 1;
        Put(records, at, length, 2);
        Put(records, at + 2, 0x110E, 2);  // S_PUB32
        Put(records, at + 4, symbol.Function ? 2 : 0, 4);
        Put(records, at + 8, symbol.Offset, 4);
        Put(records, at + 12, symbol.Section, 2);
        PutName(records, at + 14, symbol.Name);
    }
    EXPECT_LE(records.size(), 512u);
    std::vector<uint8_t> pdb(6 * 512, 0);
    const char magic[] = "Microsoft C/C++ MSF 7.00\r\n\x1a"
                         "DS\0\0";
    std::memcpy(pdb.data(), magic, sizeof(magic));
    Put(pdb, 32, 512, 4);  // block size
    Put(pdb, 36, 1, 4);    // free block map
    Put(pdb, 40, 6, 4);    // blocks
    Put(pdb, 44, 36, 4);   // directory bytes
    Put(pdb, 52, 1, 4);    // block map block
    Put(pdb, 512, 2, 4);   // the directory is block 2
    uint32_t sizes[] = {0, 28, 0, 24, static_cast<uint32_t>(records.size())};
    Put(pdb, 1024, 5, 4);  // streams
    for (uint32_t i = 0; i < 5; ++i) {
        Put(pdb, 1028 + i * 4, sizes[i], 4);
    }
    Put(pdb, 1048, 3, 4);         // stream 1 is block 3
    Put(pdb, 1052, 4, 4);         // stream 3 is block 4
    Put(pdb, 1056, 5, 4);         // stream 4 is block 5
    Put(pdb, 1536, 20000404, 4);  // version
    Put(pdb, 1540, 0x5F5E100, 4);
    Put(pdb, 1544, age, 4);
    std::memcpy(pdb.data() + 1548, guid, 16);
    Put(pdb, 2048, 0xFFFFFFFF, 4);  // DBI: version signature, ...
    Put(pdb, 2048 + 20, 4, 2);      // ... the symbol record stream
    std::copy(records.begin(), records.end(), pdb.begin() + 2560);
    return pdb;
}

TEST(KernelImageCheck, PdbMustBeMsf70WithTheRecordsGuidAndAge)
{
    Report report = CheckKernelImage(BuildImage(ImageLayout{}), Allowed());
    ASSERT_TRUE(report.CodeView.has_value());
    EXPECT_EQ(Joined(CheckPdb(BuildPdb(kGuid, kAge), *report.CodeView)), "");

    uint8_t otherGuid[16];
    std::memcpy(otherGuid, kGuid, sizeof(otherGuid));
    otherGuid[15] ^= 1;
    std::vector<uint8_t> notMsf = BuildPdb(kGuid, kAge);
    notMsf[20] = '2';  // "MSF 2.00"
    std::vector<uint8_t> truncated = BuildPdb(kGuid, kAge);
    truncated.resize(40);
    struct Case {
        const char* Name;
        std::vector<uint8_t> Pdb;
        const char* Problem;
    } cases[] = {
        {"not MSF 7.0", notMsf, "no MSF 7.0 header"},
        {"truncated", truncated, "no MSF 7.0 header"},
        {"another build's GUID", BuildPdb(otherGuid, kAge), "the PDB of another build"},
        {"another age", BuildPdb(kGuid, kAge + 1), "age 4 is not the image's 3"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(Joined(CheckPdb(c.Pdb, *report.CodeView)).find(c.Problem), std::string::npos)
            << c.Name << ":" << Joined(CheckPdb(c.Pdb, *report.CodeView));
    }
}

// The image's stack protection as its PDB shows it: the cookie in writable data with an
// initial value, and a failure routine of its own.
TEST(KernelImageCheck, StackCookieIsFoundThroughThePdbsPublics)
{
    const PublicSymbol guard{"__stack_chk_guard", 2, 0x10, false};
    const PublicSymbol failure{"__stack_chk_fail", 1, 0x40, true};
    std::vector<PublicSymbol> both = {{"DriverEntry", 1, 0, true}, guard, failure};
    std::optional<std::vector<PublicSymbol>> read = PdbPublics(BuildPdb(kGuid, kAge, both));
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 3u);
    EXPECT_EQ((*read)[1].Name, "__stack_chk_guard");
    EXPECT_EQ((*read)[1].Section, 2);
    EXPECT_EQ((*read)[1].Offset, 0x10u);
    EXPECT_FALSE((*read)[1].Function);
    EXPECT_TRUE((*read)[2].Function);

    // .text at file offset 0x200, .data at 0x400; the cookie's initial value at .data+0x10.
    std::vector<uint8_t> file(0x600, 0);
    Put(file, 0x410, 0x00004F4C4D524443, 8);
    std::vector<SectionHeader> sections = {{".text", 0x1000, 0x200, 0x200, 0x60000020},
                                           {".data", 0x2000, 0x200, 0x400, 0xC0000040}};
    std::string where;
    EXPECT_EQ(Joined(CheckStackCookie(file, sections, *read, &where)), "");
    EXPECT_EQ(where, ".data+0x10");

    std::vector<uint8_t> zero(file);
    Put(zero, 0x410, 0, 8);
    struct Case {
        const char* Name;
        std::vector<PublicSymbol> Publics;
        const std::vector<uint8_t>* File;
        const char* Problem;
    } cases[] = {
        {"no cookie", {failure}, &file, "no stack cookie (__stack_chk_guard)"},
        {"no failure routine", {guard}, &file, "no cookie check failure routine"},
        {"cookie in code",
         {{"__stack_chk_guard", 1, 0x10, false}, failure},
         &file,
         "lies in .text, not in writable data"},
        {"cookie beyond the sections",
         {{"__stack_chk_guard", 3, 0, false}, failure},
         &file,
         "lies in no section"},
        {"cookie zero", {guard, failure}, &zero, "no initial value"},
    };
    for (const Case& c : cases) {
        std::string problems = Joined(CheckStackCookie(*c.File, sections, c.Publics, &where));
        EXPECT_NE(problems.find(c.Problem), std::string::npos) << c.Name << ":" << problems;
    }
}

TEST(KernelImageCheck, ModuleNamesMatchWithoutRegardToCase)
{
    ImageLayout layout;
    layout.Imports = {{"NTOSKRNL.EXE", {"IoCreateDevice"}}, {"hal.dll", {}}};
    Report report = CheckKernelImage(BuildImage(layout), Allowed());
    EXPECT_TRUE(report.Problems.empty()) << "problems:" << Joined(report.Problems);
}

struct Defect {
    const char* Name;
    std::function<void(ImageLayout&)> Make;
    const char* Problem;  // a part of the problem's text
};

void PrintTo(const Defect& defect, std::ostream* out)
{
    *out << defect.Name;
}

class KernelImageDefect : public testing::TestWithParam<Defect> {};

TEST_P(KernelImageDefect, IsNamed)
{
    ImageLayout layout;
    GetParam().Make(layout);
    Report report = CheckKernelImage(BuildImage(layout), Allowed());
    bool named = false;
    for (const std::string& problem : report.Problems) {
        named = named || problem.find(GetParam().Problem) != std::string::npos;
    }
    EXPECT_TRUE(named) << "expected a problem containing \"" << GetParam().Problem
                       << "\"; found:" << Joined(report.Problems);
}

INSTANTIATE_TEST_SUITE_P(
    Defects, KernelImageDefect,
    testing::Values(
        Defect{"X86Machine", [](ImageLayout& s) { s.Machine = 0x14C; }, "not x86-64"},
        Defect{"Dll", [](ImageLayout& s) { s.Characteristics |= 0x2000; }, "marked as a DLL"},
        Defect{"NotExecutable", [](ImageLayout& s) { s.Characteristics = 0x0020; },
               "not marked as an executable image"},
        Defect{"GuiSubsystem", [](ImageLayout& s) { s.Subsystem = 2; }, "not native"},
        Defect{"OsVersionBelowSubsystem", [](ImageLayout& s) { s.OsMajorVersion = 6; },
               "operating-system version 6.0 but subsystem version 10.0"},
        Defect{"NoNx", [](ImageLayout& s) { s.DllCharacteristics = 0x0040; }, "NX compatibility"},
        Defect{"SmallAlignment", [](ImageLayout& s) { s.SectionAlignment = 0x200; },
               "not the page size"},
        Defect{"BadChecksum", [](ImageLayout& s) { s.CorruptChecksum = true; }, "checksum"},
        Defect{"NoRelocations", [](ImageLayout& s) { s.Relocations = false; },
               "no base relocation directory"},
        Defect{"NoUnwindData", [](ImageLayout& s) { s.UnwindData = false; },
               "no exception directory"},
        Defect{"Tls", [](ImageLayout& s) { s.Tls = true; }, "TLS directory"},
        Defect{"WritableCode", [](ImageLayout& s) { s.TextCharacteristics |= 0x80000000; },
               "section .text is both writable and executable"},
        Defect{"EntryOutsideCode", [](ImageLayout& s) { s.TextCharacteristics = 0x40000040; },
               "is not in a code section"},
        Defect{"UserModeRuntime",
               [](ImageLayout& s) {
                   s.Imports.push_back({"msvcrt.dll", {"malloc"}});
               },
               "imports from msvcrt.dll"},
        Defect{"UnlistedRoutine",
               [](ImageLayout& s) { s.Imports[0].second.push_back("ZwCreateFile"); },
               "imports ntoskrnl.exe!ZwCreateFile, which the allow-list does not name"},
        Defect{"ByOrdinal", [](ImageLayout& s) { s.OrdinalImport = true; },
               "imports ordinal 17 of ntoskrnl.exe by number"},
        Defect{"NoDebugDirectory", [](ImageLayout& s) { s.DebugDirectory = false; },
               "no CodeView debug record"},
        Defect{"Nb10Record", [](ImageLayout& s) { s.CodeViewSignature = 0x3031424E; }, "not RSDS"},
        Defect{"ZeroGuid", [](ImageLayout& s) { s.ZeroGuid = true; }, "GUID is zero"},
        Defect{"NoPdbName", [](ImageLayout& s) { s.PdbPath.clear(); }, "names no PDB file"}),
    [](const testing::TestParamInfo<Defect>& info) { return std::string(info.param.Name); });

TEST(KernelImageCheck, ChecksumFoldsCarriesAndSkipsItsOwnField)
{
    struct Case {
        std::vector<uint8_t> File;
        size_t ChecksumOffset;
        uint32_t Expected;
    } cases[] = {
        {{0x01, 0x00, 0x02, 0x00}, 100, 1 + 2 + 4},
        {{0xFF, 0xFF, 0x02, 0x00}, 100, 2 + 4},                // 0x10001 folds to 2
        {{0x01, 0x00, 0x02, 0x00, 0x03}, 100, 1 + 2 + 3 + 5},  // odd length: last byte alone
        {{0x01, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x02, 0x00}, 2, 1 + 2 + 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ComputeChecksum(c.File, c.ChecksumOffset), c.Expected)
            << "file of " << c.File.size() << " bytes, checksum field at " << c.ChecksumOffset;
    }
}

TEST(KernelImageCheck, AllowListRefusesRoutinesOutsideAModuleAndMalformedLines)
{
    const char* texts[] = {"IoCreateDevice\n", "[ntoskrnl.exe]\nIo CreateDevice\n"};
    for (const char* text : texts) {
        std::string error;
        EXPECT_FALSE(ParseAllowList(text, &error).has_value()) << text;
        EXPECT_NE(error.find("line"), std::string::npos) << error;
    }
}

// The program checks on the same hand-made image, as a console program importing from
// system modules.
ImageLayout ProgramLayout()
{
    ImageLayout layout;
    layout.Subsystem = 3;
    layout.DllCharacteristics = 0x0160;  // high-entropy VA, dynamic base, NX
    layout.Imports = {{"KERNEL32.dll", {"CreateFileW"}},
                      {"msvcrt.dll", {"malloc"}},
                      {"api-ms-win-crt-runtime-l1-1-0.dll", {"_initterm"}}};
    return layout;
}

std::vector<std::string> SystemModules()
{
    std::string error;
    auto modules = ParseModuleList("# system\nkernel32.dll\nmsvcrt.dll  # the C runtime\n"
                                   "api-ms-win-crt-*\n",
                                   &error);
    EXPECT_TRUE(modules) << error;
    return modules.value_or(std::vector<std::string>{});
}

TEST(ProgramImageCheck, ConsoleProgramFromSystemModulesPasses)
{
    Report report = CheckProgramImage(BuildImage(ProgramLayout()), SystemModules());
    EXPECT_TRUE(report.Problems.empty()) << Joined(report.Problems);
    EXPECT_EQ(report.Imports.size(), 3u);
}

struct ProgramDefect {
    const char* Name;
    std::function<void(ImageLayout&)> Make;
    const char* Problem;
};

void PrintTo(const ProgramDefect& defect, std::ostream* out)
{
    *out << defect.Name;
}

class ProgramImageDefect : public testing::TestWithParam<ProgramDefect> {};

TEST_P(ProgramImageDefect, IsNamed)
{
    ImageLayout layout = ProgramLayout();
    GetParam().Make(layout);
    Report report = CheckProgramImage(BuildImage(layout), SystemModules());
    bool named = false;
    for (const std::string& problem : report.Problems) {
        named = named || problem.find(GetParam().Problem) != std::string::npos;
    }
    EXPECT_TRUE(named) << "expected a problem containing \"" << GetParam().Problem
                       << "\"; found:" << Joined(report.Problems);
}

INSTANTIATE_TEST_SUITE_P(
    Defects, ProgramImageDefect,
    testing::Values(
        ProgramDefect{"GuiSubsystem", [](ImageLayout& s) { s.Subsystem = 2; }, "not console (3)"},
        ProgramDefect{"NativeSubsystem", [](ImageLayout& s) { s.Subsystem = 1; },
                      "not console (3)"},
        ProgramDefect{"X86Machine", [](ImageLayout& s) { s.Machine = 0x14C; }, "not x86-64"},
        ProgramDefect{"Dll", [](ImageLayout& s) { s.Characteristics |= 0x2000; },
                      "marked as a DLL"},
        ProgramDefect{"NoNx", [](ImageLayout& s) { s.DllCharacteristics = 0x0060; },
                      "not marked NX-compatible"},
        ProgramDefect{"NoDynamicBase", [](ImageLayout& s) { s.DllCharacteristics = 0x0120; },
                      "not marked for dynamic base"},
        ProgramDefect{"NoHighEntropy", [](ImageLayout& s) { s.DllCharacteristics = 0x0140; },
                      "not marked for high-entropy addresses"},
        ProgramDefect{"NoRelocations", [](ImageLayout& s) { s.Relocations = false; },
                      "no base relocation directory"},
        ProgramDefect{"WritableCode", [](ImageLayout& s) { s.TextCharacteristics |= 0x80000000; },
                      "section .text is both writable and executable"},
        ProgramDefect{"OtherModule",
                      [](ImageLayout& s) {
                          s.Imports.push_back({"ws2_32.dll", {"connect"}});
                      },
                      "imports from ws2_32.dll, which is not a module the allow-list names"},
        ProgramDefect{"ThirdPartyDll",
                      [](ImageLayout& s) {
                          s.Imports.push_back({"libstdc++-6.dll", {"x"}});
                      },
                      "imports from libstdc++-6.dll"}),
    [](const testing::TestParamInfo<ProgramDefect>& info) { return std::string(info.param.Name); });

TEST(ProgramImageCheck, ModuleListsNameModulesOrFamilies)
{
    std::vector<std::string> modules = SystemModules();
    EXPECT_TRUE(ModuleListed(modules, "KERNEL32.DLL"));
    EXPECT_TRUE(ModuleListed(modules, "api-ms-win-crt-heap-l1-1-0.dll"));
    EXPECT_FALSE(ModuleListed(modules, "kernel32.dll.evil"));
    EXPECT_FALSE(ModuleListed(modules, "api-ms-win-core-file-l1-1-0.dll"));
    std::string error;
    EXPECT_FALSE(ParseModuleList("kernel32.dll\n*crt*\n", &error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    EXPECT_FALSE(ParseModuleList("[kernel32.dll]\n", &error));
}

}  // namespace
}  // namespace olmardc::pe
