// I/O controls of the USB stack: the internal ones a client driver sends its device's PDO,
// and the hub's user-visible node queries, with their packed buffer layouts.
#pragma once

#include "ntdef.h"
#include "nt/io.h"
#include "usb.h"
#include "usbiodef.h"  // the hub's device interface class, as the kit's header brings it

// Function numbers of the internal controls.
#define USB_SUBMIT_URB 0
#define USB_RESET_PORT 1
#define USB_GET_ROOTHUB_PDO 3
#define USB_GET_PORT_STATUS 4
#define USB_ENABLE_PORT 5
#define USB_GET_HUB_COUNT 6
#define USB_CYCLE_PORT 7

#define IOCTL_INTERNAL_USB_SUBMIT_URB                                                              \
    CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_RESET_PORT                                                              \
    CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS                                                         \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_CYCLE_PORT                                                              \
    CTL_CODE(FILE_DEVICE_USB, USB_CYCLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)

// Port status bits of IOCTL_INTERNAL_USB_GET_PORT_STATUS.
#define USBD_PORT_ENABLED 0x00000001
#define USBD_PORT_CONNECTED 0x00000002

// Function numbers of the hub's node queries.
#define USB_GET_NODE_INFORMATION 258
#define USB_GET_NODE_CONNECTION_INFORMATION 259
#define USB_GET_NODE_CONNECTION_DRIVERKEY_NAME 264

#define IOCTL_USB_GET_NODE_INFORMATION                                                             \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_NODE_INFORMATION, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_USB_GET_NODE_CONNECTION_INFORMATION                                                  \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_NODE_CONNECTION_INFORMATION, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME                                               \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, METHOD_BUFFERED,             \
             FILE_ANY_ACCESS)

C_ASSERT(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x00220003);
C_ASSERT(IOCTL_INTERNAL_USB_CYCLE_PORT == 0x0022001F);
C_ASSERT(IOCTL_USB_GET_NODE_INFORMATION == 0x00220408);
C_ASSERT(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION == 0x0022040C);
C_ASSERT(IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME == 0x00220420);

typedef enum _USB_HUB_NODE { UsbHub, UsbMIParent } USB_HUB_NODE;

typedef enum _USB_CONNECTION_STATUS {
    NoDeviceConnected,
    DeviceConnected,
    DeviceFailedEnumeration,
    DeviceGeneralFailure,
    DeviceCausedOvercurrent,
    DeviceNotEnoughPower,
    DeviceNotEnoughBandwidth,
    DeviceHubNestedTooDeeply,
    DeviceInLegacyHub,
    DeviceEnumerating,
    DeviceReset
} USB_CONNECTION_STATUS,
    *PUSB_CONNECTION_STATUS;

#pragma pack(push, 1)

typedef struct _USB_HUB_INFORMATION {
    USB_HUB_DESCRIPTOR HubDescriptor;
    BOOLEAN HubIsBusPowered;
} USB_HUB_INFORMATION, *PUSB_HUB_INFORMATION;

typedef struct _USB_MI_PARENT_INFORMATION {
    ULONG NumberOfInterfaces;
} USB_MI_PARENT_INFORMATION, *PUSB_MI_PARENT_INFORMATION;

typedef struct _USB_NODE_INFORMATION {
    USB_HUB_NODE NodeType;
    union {
        USB_HUB_INFORMATION HubInformation;
        USB_MI_PARENT_INFORMATION MiParentInformation;
    } u;
} USB_NODE_INFORMATION, *PUSB_NODE_INFORMATION;

typedef struct _USB_PIPE_INFO {
    USB_ENDPOINT_DESCRIPTOR EndpointDescriptor;
    ULONG ScheduleOffset;
} USB_PIPE_INFO, *PUSB_PIPE_INFO;

// ConnectionIndex (the 1-based port) is the input; one USB_PIPE_INFO per open pipe follows
// the fixed part, as far as the buffer holds.
typedef struct _USB_NODE_CONNECTION_INFORMATION {
    ULONG ConnectionIndex;
    USB_DEVICE_DESCRIPTOR DeviceDescriptor;
    UCHAR CurrentConfigurationValue;
    BOOLEAN LowSpeed;
    BOOLEAN DeviceIsHub;
    USHORT DeviceAddress;
    ULONG NumberOfOpenPipes;
    USB_CONNECTION_STATUS ConnectionStatus;
    USB_PIPE_INFO PipeList[0];
} USB_NODE_CONNECTION_INFORMATION, *PUSB_NODE_CONNECTION_INFORMATION;

// ActualLength is the size this structure needs to hold the whole name and its terminator.
typedef struct _USB_NODE_CONNECTION_DRIVERKEY_NAME {
    ULONG ConnectionIndex;
    ULONG ActualLength;
    WCHAR DriverKeyName[1];
} USB_NODE_CONNECTION_DRIVERKEY_NAME, *PUSB_NODE_CONNECTION_DRIVERKEY_NAME;

#pragma pack(pop)

C_ASSERT(sizeof(USB_HUB_INFORMATION) == 72);
C_ASSERT(sizeof(USB_NODE_INFORMATION) == 76);
C_ASSERT(FIELD_OFFSET(USB_NODE_INFORMATION, u) == 4);
C_ASSERT(sizeof(USB_PIPE_INFO) == 11);
C_ASSERT(sizeof(USB_NODE_CONNECTION_INFORMATION) == 35);
C_ASSERT(FIELD_OFFSET(USB_NODE_CONNECTION_INFORMATION, DeviceDescriptor) == 4);
C_ASSERT(FIELD_OFFSET(USB_NODE_CONNECTION_INFORMATION, CurrentConfigurationValue) == 22);
C_ASSERT(FIELD_OFFSET(USB_NODE_CONNECTION_INFORMATION, LowSpeed) == 23);
C_ASSERT(FIELD_OFFSET(USB_NODE_CONNECTION_INFORMATION, DeviceIsHub) == 24);
C_ASSERT(FIELD_OFFSET(USB_NODE_CONNECTION_INFORMATION, DeviceAddress) == 25);
C_ASSERT(FIELD_OFFSET(USB_NODE_CONNECTION_INFORMATION, NumberOfOpenPipes) == 27);
C_ASSERT(FIELD_OFFSET(USB_NODE_CONNECTION_INFORMATION, ConnectionStatus) == 31);
C_ASSERT(sizeof(USB_NODE_CONNECTION_DRIVERKEY_NAME) == 10);
C_ASSERT(FIELD_OFFSET(USB_NODE_CONNECTION_DRIVERKEY_NAME, ActualLength) == 4);
C_ASSERT(FIELD_OFFSET(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName) == 8);
