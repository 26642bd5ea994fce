// The USB stack's interface for a function driver: descriptors, request
// blocks (URBs) and the helpers that build and parse them, the internal
// control codes, and the pipe and interface records of a selected
// configuration. Block sizes are this layer's own (bulk 72, vendor and
// descriptor 80, pipe request 24 bytes); always allocate sizeof(struct ...).
#pragma once

#include "kvos/wdm.h"

#pragma pack(push, 1)
// Gives a USB function driver the byte layouts and codes it shares with the bus driver: packed
// descriptors, USBD status values, pipe and interface records, and request blocks (URBs). The
// descriptors are packed to 1 byte so they can be laid directly over the raw bytes the device
// returns, and static_asserts pin their sizes. A driver fills a URB with one of the inline
// builders, passes it as Argument1 of an IOCTL_INTERNAL_USB_SUBMIT_URB request, and then reads
// URB_STATUS and the transfer length fields. Every URB variant starts with the same header, so its
// Function field tells which union member is in use.
typedef struct _USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

// wTotalLength counts this 9-byte descriptor plus all the interface and endpoint descriptors that
// follow it, so it is the size to fetch when reading the whole configuration.
typedef struct _USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

// In bEndpointAddress the high bit gives the direction and the low bits the endpoint number;
// bmAttributes & USB_ENDPOINT_TYPE_MASK gives the transfer type.
typedef struct _USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  USHORT wMaxPacketSize;
  UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

// bString is really variable length: bLength counts the 2 header bytes plus 2 per character, so 5
// characters give bLength 12.
typedef struct _USB_STRING_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  WCHAR bString[1];
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;

// Every descriptor starts with these two bytes, so a parser can step through a configuration by
// adding bLength at each descriptor and checking bDescriptorType.
typedef struct _USB_COMMON_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;
#pragma pack(pop)

// These sizes match the USB wire format; if packing were lost, fields after the first USHORT would
// shift and the overlays would read the wrong bytes.
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

// Bits of the configuration's bmAttributes; masking with 0xc0 keeps the two power-source bits.
#define USB_CONFIG_POWERED_MASK 0xc0
#define USB_CONFIG_BUS_POWERED 0x80
#define USB_CONFIG_SELF_POWERED 0x40
#define USB_CONFIG_REMOTE_WAKEUP 0x20

#define USB_ENDPOINT_DIRECTION_MASK 0x80
// The IN test yields 0x80 rather than 1, so use it only as a truth value: address 0x81 is IN, and
// 0x02 is OUT.
#define USB_ENDPOINT_DIRECTION_IN(addr) ((addr) & USB_ENDPOINT_DIRECTION_MASK)
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr) & USB_ENDPOINT_DIRECTION_MASK))
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03

// ---------------------------------------------------------------- USBD status

typedef LONG USBD_STATUS;
// Only the sign bit decides success, so a pending status also counts as success. USBD_PENDING
// takes the top two bits: 0x40000000 >> 30 is 1, while the 0xC... errors give 3 and the 0x8...
// errors give 2.
#define USBD_SUCCESS(s) ((USBD_STATUS)(s) >= 0)
#define USBD_PENDING(s) ((ULONG)(s) >> 30 == 1)
#define USBD_ERROR(s) ((USBD_STATUS)(s) < 0)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)

// ---------------------------------------------------------------- pipes and interfaces

typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

typedef enum _USBD_PIPE_TYPE {
  UsbdPipeTypeControl,
  UsbdPipeTypeIsochronous,
  UsbdPipeTypeBulk,
  UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

// Stored in MaximumTransferSize when no other limit is given.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 4096

typedef struct _USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// Pipes[1] is a variable array: the record really holds NumberOfPipes entries, and Length covers
// all of them, so the next record begins Length bytes further on.
typedef struct _USBD_INTERFACE_INFORMATION {
  USHORT Length;  // of this record including all its pipes
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  ULONG NumberOfPipes;
  USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// One pipe record is already inside the struct, so only endpoints beyond the first add space: 3
// endpoints add 2 pipe records, and both 0 and 1 give the bare struct size.
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                     \
  ((USHORT)(sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * \
                                                     ((numEndpoints) == 0 ? 0 : (numEndpoints) - 1)))

// A list passed to USBD_CreateConfigurationRequestEx ends with an entry whose InterfaceDescriptor
// is NULL; Interface is filled in by that call.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// ---------------------------------------------------------------- request blocks

#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_RESET_PIPE 0x001E
// Shares code 0x001E with URB_FUNCTION_RESET_PIPE, so the two names make the same request.
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E

// Bits of TransferFlags, combined by OR: an IN transfer that may end short uses
// USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, which is 3.
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
#define USBD_SHORT_TRANSFER_OK 2

// Length should be the size of the variant in use, Function selects the variant, and Status holds
// the USBD status the request ended with.
struct _URB_HEADER {
  USHORT Length;
  USHORT Function;
  USBD_STATUS Status;
  ULONG UsbdFlags;
  ULONG Reserved;
};

// Two pointer slots at the end of each transfer block; none of the builders here writes them.
struct _URB_HCD_AREA {
  PVOID Reserved8[2];
};

// The first interface record is inline, and the other interfaces follow back to back, each one
// Length bytes long.
struct _URB_SELECT_CONFIGURATION {
  struct _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // NULL: deconfigure
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;  // followed by the other interfaces
};

struct _URB_PIPE_REQUEST {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;  // in: requested; out: moved
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;  // used when not NULL
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct _URB* UrbLink;
  USHORT Reserved1;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
  struct _URB_HCD_AREA hca;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  struct _URB* UrbLink;
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
  struct _URB_HCD_AREA hca;
};

// All the variants overlay the same memory, so fill only the one that matches UrbHeader.Function;
// writing through another member overwrites its fields.
typedef struct _URB {
  union {
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
  };
} URB, *PURB;

// Pinned so that allocating sizeof(struct ...) gives exactly the block size this layer expects for
// each request.
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 72);
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 80);
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 80);
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 24);

// The struct already holds one interface with one pipe, so only the extra ones add space: 1
// interface with 2 pipes adds one USBD_PIPE_INFORMATION and no interface records.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                  \
  ((USHORT)(sizeof(struct _URB_SELECT_CONFIGURATION) +                                    \
            ((totalInterfaces) - 1) * sizeof(USBD_INTERFACE_INFORMATION) +               \
            ((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION)))

// Like the other builders, this sets Function, Length and only the fields it takes as arguments.
// Fields such as Hdr.Status and the Reserved members keep whatever the block held before, so clear
// the block first.
inline VOID UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR descriptorIndex,
                                         USHORT languageId, PVOID transferBuffer, PMDL transferBufferMDL,
                                         ULONG transferBufferLength, PURB link) {
  urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  urb->UrbHeader.Length = length;
  urb->UrbControlDescriptorRequest.TransferBufferLength = transferBufferLength;
  urb->UrbControlDescriptorRequest.TransferBufferMDL = transferBufferMDL;
  urb->UrbControlDescriptorRequest.TransferBuffer = transferBuffer;
  urb->UrbControlDescriptorRequest.DescriptorType = descriptorType;
  urb->UrbControlDescriptorRequest.Index = descriptorIndex;
  urb->UrbControlDescriptorRequest.LanguageId = languageId;
  urb->UrbControlDescriptorRequest.UrbLink = link;
}

// If transferBufferMDL is not NULL it is used instead of transferBuffer, and TransferBufferLength
// is overwritten with the bytes actually moved. length is normally sizeof(struct
// _URB_BULK_OR_INTERRUPT_TRANSFER), 72.
inline VOID UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PMDL transferBufferMDL,
                                                   ULONG transferBufferLength, ULONG transferFlags, PURB link) {
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbHeader.Length = length;
  urb->UrbBulkOrInterruptTransfer.PipeHandle = pipeHandle;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = transferBufferLength;
  urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = transferBufferMDL;
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = transferBuffer;
  urb->UrbBulkOrInterruptTransfer.TransferFlags = transferFlags;
  urb->UrbBulkOrInterruptTransfer.UrbLink = link;
}

// function picks the request kind, for example URB_FUNCTION_VENDOR_DEVICE, and is stored
// unchecked; request, value and index go into the setup fields as given.
inline VOID UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID transferBuffer, PMDL transferBufferMDL, ULONG transferBufferLength,
                                  PURB link) {
  urb->UrbHeader.Function = function;
  urb->UrbHeader.Length = length;
  urb->UrbControlVendorClassRequest.TransferBufferLength = transferBufferLength;
  urb->UrbControlVendorClassRequest.TransferBufferMDL = transferBufferMDL;
  urb->UrbControlVendorClassRequest.TransferBuffer = transferBuffer;
  urb->UrbControlVendorClassRequest.RequestTypeReservedBits = reservedBits;
  urb->UrbControlVendorClassRequest.Request = request;
  urb->UrbControlVendorClassRequest.Value = value;
  urb->UrbControlVendorClassRequest.Index = index;
  urb->UrbControlVendorClassRequest.TransferFlags = transferFlags;
  urb->UrbControlVendorClassRequest.UrbLink = link;
}

// Only the header and the descriptor pointer are written; the interface records after them are
// left untouched, so they must already be laid out, as in a block from
// USBD_CreateConfigurationRequestEx.
inline VOID UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor) {
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbHeader.Length = length;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = configurationDescriptor;
}

// Finds the interface descriptor at or after StartPosition that matches; -1
// matches any value.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);
// Builds a select-configuration block for the listed interfaces (the list ends
// with an entry whose InterfaceDescriptor is NULL) and points each entry's
// Interface into it. The block is pool memory (tag "USBD"): free it with
// ExFreePool. NULL when out of memory.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// ---------------------------------------------------------------- internal control codes

// IRP_MJ_INTERNAL_DEVICE_CONTROL codes served by the bus driver.
// SUBMIT_URB: Parameters.Others.Argument1 = the PURB.
// GET_PORT_STATUS: Parameters.Others.Argument1 = PULONG receiving USBD_PORT_*.
#define IOCTL_INTERNAL_USB_SUBMIT_URB CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS)
// All four codes use METHOD_NEITHER, so no buffers are copied; the argument travels in
// Parameters.Others instead.
#define IOCTL_INTERNAL_USB_RESET_PORT CTL_CODE(FILE_DEVICE_USB, 1, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS CTL_CODE(FILE_DEVICE_USB, 4, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION CTL_CODE(FILE_DEVICE_USB, 9, METHOD_NEITHER, FILE_ANY_ACCESS)

// Bits of the ULONG that GET_PORT_STATUS fills in; a port that is both enabled and connected
// reports 3.
#define USBD_PORT_ENABLED 0x00000001
#define USBD_PORT_CONNECTED 0x00000002

// Works on any URB because every variant begins with the same header; the value is meaningful only
// after the bus driver has completed the request.
#define URB_STATUS(urb) ((urb)->UrbHeader.Status)
