// Requests through a stack of two tiny drivers: completion routines, pending
// propagation, cancellation, and the verifier's rules about completion.
#include <cstring>

#include "kvos/testing.h"
#include "usbsim/usbsim.h"

namespace {

class RequestsTest : public kvsys::SystemTest {};

TEST_F(RequestsTest, BusAnswersTheDeviceDescriptor) {
  usbsim::Device* dev = usbsim::CreateDevice({});
  PDEVICE_OBJECT pdo = usbsim::Pdo(dev);
  USB_DEVICE_DESCRIPTOR desc{};
  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                               &desc, nullptr, sizeof desc, nullptr);
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE, &event,
                                           &iosb);
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
  EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_PENDING);
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(desc.bLength, 18);
  EXPECT_EQ(desc.iProduct, 2);
  usbsim::DestroyDevice(dev);
}

}  // namespace
