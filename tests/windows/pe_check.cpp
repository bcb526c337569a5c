// Checks Windows kernel images: pe_check ALLOW_LIST IMAGE..., and the product's console
// programs: pe_check --program MODULE_LIST IMAGE... Prints each image's imports and every
// problem found; exits 1 when an image has any, 2 on a usage or file error.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "windows/pe_image.h"

namespace {

bool ReadFile(const char* path, std::string& contents)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

// The console programs: imports by module only.
int CheckPrograms(int argc, char** argv)
{
    std::string text;
    if (!ReadFile(argv[2], text)) {
        std::fprintf(stderr, "%s: cannot read\n", argv[2]);
        return 2;
    }
    std::string error;
    std::optional<std::vector<std::string>> modules = olmardc::pe::ParseModuleList(text, &error);
    if (!modules) {
        std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
        return 2;
    }
    int result = 0;
    for (int i = 3; i < argc; ++i) {
        std::string image;
        if (!ReadFile(argv[i], image)) {
            std::fprintf(stderr, "%s: cannot read\n", argv[i]);
            return 2;
        }
        olmardc::pe::Report report = olmardc::pe::CheckProgramImage(
            std::span(reinterpret_cast<const uint8_t*>(image.data()), image.size()), *modules);
        std::map<std::string, size_t> byModule;
        for (const olmardc::pe::Import& import : report.Imports) {
            ++byModule[import.Module];
        }
        std::printf("%s: %zu bytes, %zu imports\n", argv[i], image.size(), report.Imports.size());
        for (const auto& [module, count] : byModule) {
            std::printf("  %s: %zu routines\n", module.c_str(), count);
        }
        for (const std::string& problem : report.Problems) {
            std::printf("%s: %s\n", argv[i], problem.c_str());
        }
        if (!report.Problems.empty()) {
            result = 1;
        } else {
            std::printf("%s: an x86-64 console program importing from system modules only, with "
                        "NX, ASLR and high-entropy addresses, as required\n",
                        argv[i]);
        }
    }
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "--program") {
        if (argc < 4) {
            std::fprintf(stderr, "usage: %s --program MODULE_LIST IMAGE...\n", argv[0]);
            return 2;
        }
        return CheckPrograms(argc, argv);
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ALLOW_LIST IMAGE...\n", argv[0]);
        return 2;
    }
    std::string text;
    if (!ReadFile(argv[1], text)) {
        std::fprintf(stderr, "%s: cannot read\n", argv[1]);
        return 2;
    }
    std::string error;
    std::optional<olmardc::pe::AllowList> allowed = olmardc::pe::ParseAllowList(text, &error);
    if (!allowed) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 2;
    }
    int result = 0;
    for (int i = 2; i < argc; ++i) {
        std::string image;
        if (!ReadFile(argv[i], image)) {
            std::fprintf(stderr, "%s: cannot read\n", argv[i]);
            return 2;
        }
        olmardc::pe::Report report = olmardc::pe::CheckKernelImage(
            std::span(reinterpret_cast<const uint8_t*>(image.data()), image.size()), *allowed);
        std::map<std::string, std::vector<std::string>> byModule;
        for (const olmardc::pe::Import& import : report.Imports) {
            byModule[import.Module].push_back(
                import.ByOrdinal ? "#" + std::to_string(import.Ordinal) : import.Routine);
        }
        std::printf("%s: %zu bytes, %zu imports\n", argv[i], image.size(), report.Imports.size());
        for (const auto& [module, routines] : byModule) {
            std::printf("  %s:", module.c_str());
            for (const std::string& routine : routines) {
                std::printf(" %s", routine.c_str());
            }
            std::printf("\n");
        }
        if (report.CodeView) {
            std::string pdbPath = olmardc::pe::PdbBesideImage(argv[i], *report.CodeView);
            std::string pdb;
            if (!ReadFile(pdbPath.c_str(), pdb)) {
                report.Problems.push_back("its PDB " + pdbPath +
                                          ", which the CodeView record names, is missing");
            } else {
                std::span bytes(reinterpret_cast<const uint8_t*>(pdb.data()), pdb.size());
                for (std::string& problem : olmardc::pe::CheckPdb(bytes, *report.CodeView)) {
                    report.Problems.push_back(pdbPath + ": " + problem);
                }
                std::optional<std::vector<olmardc::pe::PublicSymbol>> publics =
                    olmardc::pe::PdbPublics(bytes);
                std::string where;
                std::vector<std::string> problems =
                    publics ? olmardc::pe::CheckStackCookie(
                                  std::span(reinterpret_cast<const uint8_t*>(image.data()),
                                            image.size()),
                                  report.Sections, *publics, &where)
                            : std::vector<std::string>{"its public symbols cannot be read"};
                for (std::string& problem : problems) {
                    report.Problems.push_back(pdbPath + ": " + problem);
                }
                if (problems.empty()) {
                    std::printf("  stack cookie: __stack_chk_guard at %s\n", where.c_str());
                }
            }
            std::printf("  PDB: %s (age %u)\n", pdbPath.c_str(), report.CodeView->Age);
        }
        for (const std::string& problem : report.Problems) {
            std::printf("%s: %s\n", argv[i], problem.c_str());
        }
        if (!report.Problems.empty()) {
            result = 1;
        } else {
            std::printf("%s: a native x86-64 kernel image, as required\n", argv[i]);
        }
    }
    return result;
}
