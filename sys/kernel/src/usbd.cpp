// The USB driver library: configuration descriptor parsing and the
// select-configuration block.
#include <cstring>

#include "internal.h"

// Scans descriptors one by one from StartPosition, or from the start of the configuration
// descriptor when StartPosition is null, and returns the first interface descriptor whose fields
// match every argument; an argument of -1 matches any value. Returns null when no descriptor
// matches.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol) {
  auto* base = reinterpret_cast<PUCHAR>(ConfigurationDescriptor);
  // The scan ends where wTotalLength says, so only descriptors the header declares are examined.
  PUCHAR end = base + ConfigurationDescriptor->wTotalLength;
  PUCHAR p = StartPosition ? static_cast<PUCHAR>(StartPosition) : base;
  while (p + 2 <= end) {
    auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
    // A length below 2 would leave p stuck or unread, and a descriptor reaching past end would be
    // read out of bounds; either case ends the search with null.
    if (common->bLength < 2 || p + common->bLength > end) break;
    // A short descriptor tagged as an interface is skipped, so the fields read below always lie
    // inside it.
    if (common->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE && common->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(p);
      if ((InterfaceNumber == -1 || i->bInterfaceNumber == InterfaceNumber) &&
          (AlternateSetting == -1 || i->bAlternateSetting == AlternateSetting) &&
          (InterfaceClass == -1 || i->bInterfaceClass == InterfaceClass) &&
          (InterfaceSubClass == -1 || i->bInterfaceSubClass == InterfaceSubClass) &&
          (InterfaceProtocol == -1 || i->bInterfaceProtocol == InterfaceProtocol))
        return i;
    }
    p += common->bLength;
  }
  return nullptr;
}

// Builds one select-configuration URB for the interfaces listed up to the first entry with a null
// InterfaceDescriptor, and sets each entry's Interface to its block inside the URB. Returns null
// for an empty list or a failed allocation.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  ULONG interfaces = 0, pipes = 0;
  for (auto* e = InterfaceList; e->InterfaceDescriptor; ++e) {
    ++interfaces;
    pipes += e->InterfaceDescriptor->bNumEndpoints;
  }
  if (interfaces == 0) return nullptr;
  // For example, two interfaces with 3 and 1 endpoints give the base structure plus 1 interface
  // block plus 4 pipe entries.
  size_t size = sizeof(struct _URB_SELECT_CONFIGURATION) + (interfaces - 1) * sizeof(USBD_INTERFACE_INFORMATION) +
                pipes * sizeof(USBD_PIPE_INFORMATION);
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, 0x44425355 /* "USBD" */));
  if (!urb) return nullptr;
  std::memset(urb, 0, size);
  auto* info = &urb->UrbSelectConfiguration.Interface;
  for (auto* e = InterfaceList; e->InterfaceDescriptor; ++e) {
    ULONG n = e->InterfaceDescriptor->bNumEndpoints;
    info->Length = static_cast<USHORT>(sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION) +
                                       n * sizeof(USBD_PIPE_INFORMATION));
    info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
    info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
    info->NumberOfPipes = n;
    // Every other pipe field stays zero from the memset.
    for (ULONG i = 0; i < n; ++i) info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    e->Interface = info;
    info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) + info->Length);
  }
  UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), ConfigurationDescriptor);
  return urb;
}
