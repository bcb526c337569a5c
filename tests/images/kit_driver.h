/*
 * The kit-style test driver's public interface: the I/O control codes user mode sends it,
 * shared the way kit samples share theirs (a header with devioctl.h's CTL_CODE).
 * Device: \Device\KitSample, reachable from user mode as \\.\KitSample.
 */
#pragma once

#include <devioctl.h>

/* Reverses the input bytes into the output buffer; STATUS_BUFFER_TOO_SMALL when the output
 * cannot take them all. */
#define IOCTL_KIT_REVERSE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
/* Held by the driver until it is cancelled (one at a time; a second is STATUS_DEVICE_BUSY). */
#define IOCTL_KIT_HOLD CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)
