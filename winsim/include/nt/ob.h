// Object manager: handles shared by every kind of named kernel object (registry keys now).
#pragma once

#include "ntdef.h"

// A handle value with this bit pattern belongs to the system's kernel handle table
// (opened with OBJ_KERNEL_HANDLE); any process context can use it, user mode cannot.
#define KERNEL_HANDLE_MASK ((ULONG_PTR)0xFFFFFFFF80000000ULL)

// Closes a handle and drops its reference on the object. STATUS_INVALID_HANDLE for a
// handle that is not open; closing a kernel handle that is no longer open is a bug check.
NTKERNELAPI NTSTATUS ZwClose(HANDLE Handle);
NTKERNELAPI NTSTATUS NtClose(HANDLE Handle);

// Symbolic links of the object namespace (\DosDevices\X -> \Device\X).
#define SYMBOLIC_LINK_QUERY 0x0001
#define SYMBOLIC_LINK_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0x1)

// Opens the symbolic link itself (the last name component is not followed). Names are
// case-insensitive whatever the attributes say, as with the kernel's default
// ObCaseInsensitive setting.
NTKERNELAPI NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                              POBJECT_ATTRIBUTES ObjectAttributes);
// Copies the link's target into LinkTarget (MaximumLength and Buffer set by the caller) and
// sets its Length. The target is kept with the MaximumLength its creator gave: with a
// ReturnedLength pointer the whole MaximumLength is copied (a terminator only when the
// creator counted one) and *ReturnedLength is that MaximumLength, also with
// STATUS_BUFFER_TOO_SMALL when it does not fit; without one only Length bytes are copied
// and no terminator is written.
NTKERNELAPI NTSTATUS ZwQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget,
                                               PULONG ReturnedLength);
