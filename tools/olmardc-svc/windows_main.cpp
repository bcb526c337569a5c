// olmardc-svc.exe's entry: the wide command line, this program's path, and the console's
// standard streams, handed to Main.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "olmardc-svc/program.h"

namespace {

void Print(FILE* stream, const std::string& line)
{
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

std::wstring ModulePath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0) {
            return L"olmardc-svc.exe";
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);  // truncated: a longer path
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    std::vector<olmardc::svc::WString> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    olmardc::svc::Terminal terminal{[](const std::string& line) { Print(stdout, line); },
                                    [](const std::string& line) { Print(stderr, line); }};
    return olmardc::svc::Main(args, ModulePath(), terminal);
}
