// Run-time library: counted strings, GUID text, the kernel's C formatters, debug output,
// generic tables, doubly and singly linked lists, and the C routines the kernel exports.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

// The C library routines the kernel exports; in the simulation they are the host C
// library's own (declared noexcept in C++ to match the host's declarations).
#ifdef __cplusplus
#define WINSIM_CRT_NOTHROW noexcept
#else
#define WINSIM_CRT_NOTHROW
#endif
WINSIM_EXTERN_C_BEGIN
void* memcpy(void* Destination, const void* Source, size_t Length) WINSIM_CRT_NOTHROW;
void* memmove(void* Destination, const void* Source, size_t Length) WINSIM_CRT_NOTHROW;
void* memset(void* Destination, int Fill, size_t Length) WINSIM_CRT_NOTHROW;
int memcmp(const void* Buffer1, const void* Buffer2, size_t Length) WINSIM_CRT_NOTHROW;
size_t strlen(const char* String) WINSIM_CRT_NOTHROW;
WINSIM_EXTERN_C_END

#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))

// Number of leading bytes that are equal in both blocks (Length when they all are).
NTKERNELAPI SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length);

// Fast fail: ends the system at once with KERNEL_SECURITY_CHECK_FAILURE and Code.
#define FAST_FAIL_LEGACY_GS_VIOLATION 0
#define FAST_FAIL_VTGUARD_CHECK_FAILURE 1
#define FAST_FAIL_STACK_COOKIE_CHECK_FAILURE 2
#define FAST_FAIL_CORRUPT_LIST_ENTRY 3
#define FAST_FAIL_INCORRECT_STACK 4
#define FAST_FAIL_INVALID_ARG 5
#define FAST_FAIL_INVALID_BUFFER_ACCESS 28
NTKERNELAPI DECLSPEC_NORETURN void __fastfail(unsigned int Code);

// Counted strings. Init* point the string at a terminated source (NULL: an empty string).
NTKERNELAPI void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTKERNELAPI void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
// <0, 0, >0 as String1 sorts before, with or after String2 (character by character, then
// by length).
NTKERNELAPI LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                         BOOLEAN CaseInSensitive);
NTKERNELAPI BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                          BOOLEAN CaseInSensitive);
// Copies what fits in Destination's MaximumLength; terminates when there is room.
NTKERNELAPI void RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                      PCUNICODE_STRING SourceString);
// STATUS_BUFFER_TOO_SMALL, and Destination unchanged, when the result does not fit.
NTKERNELAPI NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                    PCUNICODE_STRING Source);
NTKERNELAPI NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
// Base 0 (decimal), 2, 8, 10 or 16; STATUS_BUFFER_OVERFLOW when the digits do not fit.
NTKERNELAPI NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTKERNELAPI NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
NTKERNELAPI WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
// With AllocateDestinationString the buffer is paged pool charged to the caller; it is
// released with RtlFreeAnsiString / RtlFreeUnicodeString.
NTKERNELAPI NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                                  PCUNICODE_STRING SourceString,
                                                  BOOLEAN AllocateDestinationString);
NTKERNELAPI NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                                  PCANSI_STRING SourceString,
                                                  BOOLEAN AllocateDestinationString);
// Free a buffer an Rtl routine allocated; the string is left empty with a NULL Buffer.
NTKERNELAPI void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTKERNELAPI void RtlFreeAnsiString(PANSI_STRING AnsiString);

// GUID text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex. The string's buffer
// is allocated for the caller and freed with RtlFreeUnicodeString.
NTKERNELAPI NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString);
NTKERNELAPI NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid);

// The kernel's C formatters (Microsoft conventions: %ld is 32 bits, %I64d 64, %wZ a
// PUNICODE_STRING, %S the other width's string). When the text and its terminator fit,
// returns the length; when exactly Count characters fit, returns Count unterminated;
// otherwise writes Count characters unterminated and returns -1. Wide strings or wide
// output are for PASSIVE_LEVEL only.
NTKERNELAPI int _vsnprintf(char* Buffer, size_t Count, const char* Format, va_list ArgList);
NTKERNELAPI int _snprintf(char* Buffer, size_t Count, const char* Format, ...);
NTKERNELAPI int _vsnwprintf(WCHAR* Buffer, size_t Count, const WCHAR* Format, va_list ArgList);
NTKERNELAPI int _snwprintf(WCHAR* Buffer, size_t Count, const WCHAR* Format, ...);

// Debug output, formatted as _vsnprintf does, at most 512 bytes a message.
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
NTKERNELAPI NTSTATUS DbgPrint(PCSTR Format, ...);
NTKERNELAPI NTSTATUS DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);

// Assertions and debug prints of checked builds (DBG=1, as the kit's Debug configuration
// sets it); in other builds they compile to nothing and evaluate nothing. A failed
// assertion stops the machine with a report naming the expression, file and line.
NTKERNELAPI void RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber,
                           PSTR MutableMessage);
#if DBG
#define ASSERT(exp)                                                                                \
    ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, NULL), FALSE) : TRUE)
#define ASSERTMSG(msg, exp)                                                                        \
    ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, (PSTR)(msg)), FALSE) : TRUE)
#define KdPrint(_x_) DbgPrint _x_
#define KdPrintEx(_x_) DbgPrintEx _x_
#else
#define ASSERT(exp) ((void)0)
#define ASSERTMSG(msg, exp) ((void)0)
#define KdPrint(_x_)
#define KdPrintEx(_x_)
#endif
#define NT_ASSERT(exp) ASSERT(exp)
#define NT_ASSERTMSG(msg, exp) ASSERTMSG(msg, exp)

// Generic tables: a splay tree of caller-defined elements kept in the caller's
// RTL_GENERIC_TABLE, with memory from the caller's allocate and free routines. Each
// element's memory starts with the table's header (splay links and a list entry for
// insertion order); the caller's data follows it.
typedef struct _RTL_SPLAY_LINKS {
    struct _RTL_SPLAY_LINKS* Parent;  // the root's parent is the root itself
    struct _RTL_SPLAY_LINKS* LeftChild;
    struct _RTL_SPLAY_LINKS* RightChild;
} RTL_SPLAY_LINKS, *PRTL_SPLAY_LINKS;

typedef enum _RTL_GENERIC_COMPARE_RESULTS {
    GenericLessThan,
    GenericGreaterThan,
    GenericEqual
} RTL_GENERIC_COMPARE_RESULTS;

struct _RTL_GENERIC_TABLE;
typedef RTL_GENERIC_COMPARE_RESULTS RTL_GENERIC_COMPARE_ROUTINE(struct _RTL_GENERIC_TABLE* Table,
                                                                PVOID FirstStruct,
                                                                PVOID SecondStruct);
typedef RTL_GENERIC_COMPARE_ROUTINE* PRTL_GENERIC_COMPARE_ROUTINE;
typedef PVOID RTL_GENERIC_ALLOCATE_ROUTINE(struct _RTL_GENERIC_TABLE* Table, CLONG ByteSize);
typedef RTL_GENERIC_ALLOCATE_ROUTINE* PRTL_GENERIC_ALLOCATE_ROUTINE;
typedef void RTL_GENERIC_FREE_ROUTINE(struct _RTL_GENERIC_TABLE* Table, PVOID Buffer);
typedef RTL_GENERIC_FREE_ROUTINE* PRTL_GENERIC_FREE_ROUTINE;

typedef struct _RTL_GENERIC_TABLE {
    PRTL_SPLAY_LINKS TableRoot;  // NULL when empty; the last element found or enumerated
    LIST_ENTRY InsertOrderList;  // every element, oldest first
    PLIST_ENTRY OrderedPointer;  // cached position in InsertOrderList ...
    ULONG WhichOrderedElement;   // ... and its 1-based index (0: the list head)
    ULONG NumberGenericTableElements;
    PRTL_GENERIC_COMPARE_ROUTINE CompareRoutine;
    PRTL_GENERIC_ALLOCATE_ROUTINE AllocateRoutine;
    PRTL_GENERIC_FREE_ROUTINE FreeRoutine;
    PVOID TableContext;
} RTL_GENERIC_TABLE, *PRTL_GENERIC_TABLE;

NTKERNELAPI void RtlInitializeGenericTable(PRTL_GENERIC_TABLE Table,
                                           PRTL_GENERIC_COMPARE_ROUTINE CompareRoutine,
                                           PRTL_GENERIC_ALLOCATE_ROUTINE AllocateRoutine,
                                           PRTL_GENERIC_FREE_ROUTINE FreeRoutine,
                                           PVOID TableContext);
// Copies Buffer into a new element and returns the copy; for a key already present returns
// the existing element with *NewElement FALSE; NULL when the allocate routine fails.
NTKERNELAPI PVOID RtlInsertElementGenericTable(PRTL_GENERIC_TABLE Table, PVOID Buffer,
                                               CLONG BufferSize, PBOOLEAN NewElement);
NTKERNELAPI PVOID RtlLookupElementGenericTable(PRTL_GENERIC_TABLE Table, PVOID Buffer);
// Frees the matching element through the free routine; FALSE when there is none.
NTKERNELAPI BOOLEAN RtlDeleteElementGenericTable(PRTL_GENERIC_TABLE Table, PVOID Buffer);
// The I-th element (0-based) in insertion order, or NULL past the end.
NTKERNELAPI PVOID RtlGetElementGenericTable(PRTL_GENERIC_TABLE Table, ULONG I);
NTKERNELAPI ULONG RtlNumberGenericTableElements(PRTL_GENERIC_TABLE Table);
NTKERNELAPI BOOLEAN RtlIsGenericTableEmpty(PRTL_GENERIC_TABLE Table);
// Elements in sorted order: Restart TRUE gives the first, then FALSE each next one, NULL
// after the last. The position is the table root, so lookups must not interleave.
NTKERNELAPI PVOID RtlEnumerateGenericTable(PRTL_GENERIC_TABLE Table, BOOLEAN Restart);

// Doubly linked lists, in the checked form: every insert and remove verifies the
// neighbours' links and fast-fails on a corrupt list rather than write through it.
FORCEINLINE void InitializeListHead(PLIST_ENTRY ListHead)
{
    ListHead->Flink = ListHead->Blink = ListHead;
}

FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead)
{
    return (BOOLEAN)(ListHead->Flink == ListHead);
}

// Unlinks Entry; TRUE when the list is empty afterwards.
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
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

// The first entry, unlinked; ListHead itself when the list is empty.
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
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

// The last entry, unlinked; ListHead itself when the list is empty.
FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead)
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

FORCEINLINE void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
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

FORCEINLINE void InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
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

// Singly linked lists (no links to check: a push or pop touches only the head).
FORCEINLINE void PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry)
{
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead)
{
    PSINGLE_LIST_ENTRY FirstEntry = ListHead->Next;
    if (FirstEntry != NULL) {
        ListHead->Next = FirstEntry->Next;
    }
    return FirstEntry;
}
