// The Windows kernel headers of the cross toolchain (mingw-w64's ddk/), and the little the
// driver needs that they lack: the C formatters' declarations, EtwSetInformation, the
// checked list operations with __fastfail, Read/Write(UChar)NoFence, a C++-clean
// RTL_CONSTANT_STRING and IoCreateDeviceSecure's library form. Only olmardc_platform.h
// includes this.
#pragma once

// wdm.h redeclares these two intrinsics with a different noexcept clause than
// the compiler's intrin headers; marking them defined keeps the compiler's versions.
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#endif
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#endif

#include <stdarg.h>
#include <ntifs.h>  // ntddk.h and wdm.h, plus the security routines and SeExports
#include <wdmsec.h>
// wdmsec.h routes IoValidateDeviceIoControlAccess to a library form for kernels older than
// Windows Server 2003, whose library the kit lacks; every supported kernel exports the
// routine itself (wdm.h declares it).
#undef IoValidateDeviceIoControlAccess
#include <usb.h>
#include <usbioctl.h>
extern "C" {
#include <usbdlib.h>  // declares its routines without C linkage of its own
}

// The device property the driver reads: the kit's devpkey.h defines its keys only for a
// file compiled with INITGUID, and declares them for an import library otherwise.
#include <devpropdef.h>
inline const DEVPROPKEY DEVPKEY_Device_InstanceId = {
    {0x78c34fc8, 0x104a, 0x4aca, {0x9e, 0xa4, 0x52, 0x4d, 0x52, 0x99, 0x6e, 0x57}}, 256};

// ---------------------------------------------------------------------------------------
// C routines ntoskrnl.exe exports that the kit declares only in user-mode headers.

extern "C" {
NTSYSAPI int __cdecl _vsnprintf(char* Buffer, size_t Count, const char* Format, va_list ArgList);
NTSYSAPI int __cdecl _snprintf(char* Buffer, size_t Count, const char* Format, ...);
NTSYSAPI int __cdecl _vsnwprintf(WCHAR* Buffer, size_t Count, const WCHAR* Format, va_list ArgList);
NTSYSAPI int __cdecl _snwprintf(WCHAR* Buffer, size_t Count, const WCHAR* Format, ...);
}

// The no-execute mapping flag of MmGetSystemAddressForMdlSafe (Windows 8 on), which these
// headers predate.
#ifndef MdlMappingNoExecute
#define MdlMappingNoExecute 0x40000000
#endif

// The barrier-free atomic load and store of a LONG (Windows 10 kit), which these headers
// predate. An aligned LONG access is atomic on x64; volatile keeps the compiler from
// tearing, merging or caching it.
#ifndef ReadNoFence
inline LONG ReadNoFence(LONG const volatile* Source)
{
    return *Source;
}
inline void WriteNoFence(LONG volatile* Destination, LONG Value)
{
    *Destination = Value;
}
#endif
// The same for a UCHAR (the kit's ReadUCharNoFence/WriteUCharNoFence).
#ifndef ReadUCharNoFence
inline UCHAR ReadUCharNoFence(UCHAR const volatile* Source)
{
    return *Source;
}
inline void WriteUCharNoFence(UCHAR volatile* Destination, UCHAR Value)
{
    *Destination = Value;
}
#endif

// ---------------------------------------------------------------------------------------
// Counted string constants. The kit's macro stores a string literal in the non-const
// Buffer, which C++ refuses; the cast keeps the literal's character type.

template <class T> struct KernelNonConst {
    typedef T Type;
};
template <class T> struct KernelNonConst<const T> {
    typedef T Type;
};

#undef RTL_CONSTANT_STRING
// clang-format off
#define RTL_CONSTANT_STRING(s)                                                                     \
    {(USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s),                                      \
     (KernelNonConst<__typeof__((s)[0])>::Type*)(s)}
// clang-format on

// ---------------------------------------------------------------------------------------
// ETW: the provider configuration routine and its classes. ntoskrnl.exe exports
// EtwSetInformation from Windows 10 on, but the kit's import library lacks it, so it is
// found by name when called (PASSIVE_LEVEL, as the routine itself requires).

typedef enum _EVENT_INFO_CLASS {
    EventProviderBinaryTrackInfo = 0,
    EventProviderSetReserved1 = 1,
    EventProviderSetTraits = 2,
    EventProviderUseDescriptorType = 3,
    MaxEventInfo = 4,
} EVENT_INFO_CLASS;

// STATUS_NOT_SUPPORTED where the kernel has no such routine.
FORCEINLINE NTSTATUS EtwSetInformation(REGHANDLE RegHandle, EVENT_INFO_CLASS InformationClass,
                                       PVOID EventInformation, ULONG InformationLength)
{
    typedef NTSTATUS(NTAPI * Routine)(REGHANDLE, EVENT_INFO_CLASS, PVOID, ULONG);
    UNICODE_STRING name = RTL_CONSTANT_STRING(L"EtwSetInformation");
    Routine routine = reinterpret_cast<Routine>(MmGetSystemRoutineAddress(&name));
    if (routine == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    return routine(RegHandle, InformationClass, EventInformation, InformationLength);
}

// ---------------------------------------------------------------------------------------
// Fast fail: int 29h with the code in ecx ends the system with
// KERNEL_SECURITY_CHECK_FAILURE at once, with no handler able to intervene.

#ifndef FAST_FAIL_CORRUPT_LIST_ENTRY
#define FAST_FAIL_CORRUPT_LIST_ENTRY 3
#endif

DECLSPEC_NORETURN FORCEINLINE void __fastfail(unsigned int Code)
{
    __asm__ __volatile__("int $0x29" : : "c"(Code) : "memory");
    __builtin_unreachable();
}

// ---------------------------------------------------------------------------------------
// Doubly linked lists in the checked form the kernel headers give by default: every insert
// and remove verifies the neighbours' links and fast-fails on a corrupt list rather than
// write through it. The kit's unchecked versions stay declared; the names below route the
// driver's calls to these.

FORCEINLINE BOOLEAN CheckedRemoveEntryList(PLIST_ENTRY Entry)
{
    PLIST_ENTRY Flink = Entry->Flink;
    PLIST_ENTRY Blink = Entry->Blink;
    if (Flink->Blink != Entry || Blink->Flink != Entry) {
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return (BOOLEAN)(Flink == Blink);
}

FORCEINLINE PLIST_ENTRY CheckedRemoveHeadList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Flink;
    PLIST_ENTRY Flink = Entry->Flink;
    if (Entry->Blink != ListHead || Flink->Blink != Entry) {
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    ListHead->Flink = Flink;
    Flink->Blink = ListHead;
    return Entry;
}

FORCEINLINE PLIST_ENTRY CheckedRemoveTailList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Blink;
    PLIST_ENTRY Blink = Entry->Blink;
    if (Entry->Flink != ListHead || Blink->Flink != Entry) {
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    ListHead->Blink = Blink;
    Blink->Flink = ListHead;
    return Entry;
}

FORCEINLINE void CheckedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY Blink = ListHead->Blink;
    if (Blink->Flink != ListHead) {
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}

FORCEINLINE void CheckedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY Flink = ListHead->Flink;
    if (Flink->Blink != ListHead) {
        __fastfail(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

#define RemoveEntryList CheckedRemoveEntryList
#define RemoveHeadList CheckedRemoveHeadList
#define RemoveTailList CheckedRemoveTailList
#define InsertTailList CheckedInsertTailList
#define InsertHeadList CheckedInsertHeadList

#include "wdmsec_lib.h"
