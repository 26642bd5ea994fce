// The simulated bus and device, driven with request blocks straight at the
// physical device object: descriptors, configuration, bulk pipes in each
// mode, the firmware load into the microcontroller's memory, stall and
// reset, cancellation and a device that vanishes.
#include <cstring>
#include <vector>

#include "firmware.h"
#include "kvos/testing.h"
#include "usbsim/usbsim.h"

namespace {

// Drives the simulated USB device directly through its physical device object, with no driver in
// between: each request block rides in an internal device-control IRP, and the test waits on that
// IRP's completion event. The helpers build on one another. Send builds and dispatches the IRP,
// Submit waits for it, and Bulk and Vendor wrap Submit for one transfer each. SelectConfiguration
// must run before Bulk or PipeHandle, because it keeps the selection block and the interface
// information whose pipe handles they index. Tests plug a device with Plug and free the selection
// block with FreeSelect; TearDown destroys a device that is still plugged.
class UsbSimTest : public kvsys::SystemTest {
 protected:
  // Every test in the suite runs with a clock rate of 100; all other fields keep their
  // SystemConfig defaults.
  kvsys::SystemConfig Configure() override {
    kvsys::SystemConfig c;
    c.clockRate = 100;
    return c;
  }
  // Destroys a device the test left plugged before the base teardown runs; a test that destroys
  // its own device resets dev_ to null so it is not destroyed twice.
  void TearDown() override {
    if (dev_) usbsim::DestroyDevice(dev_);
    kvsys::SystemTest::TearDown();
  }
  // Overwrites dev_ without destroying an earlier device, so a test that plugs more than once must
  // destroy the previous device first, as the descriptor loop does.
  void Plug(const usbsim::DeviceOptions& o = {}) { dev_ = usbsim::CreateDevice(o); }
  PDEVICE_OBJECT Pdo() { return usbsim::Pdo(dev_); }

  // Keeps what one in-flight request needs until it completes: the event the I/O manager signals,
  // the status block it fills, and the IRP, so that a test can cancel it. It must outlive the
  // request, so callers keep it across the wait.
  struct Pending {
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    PIRP irp = nullptr;
  };
  // Sends the block; the caller waits on p->event.
  void Send(Pending* p, PURB urb) {
    // The event is reset to unsignalled on every send, so one Pending can be reused for successive
    // requests, as the cancellation test does.
    KeInitializeEvent(&p->event, NotificationEvent, FALSE);
    // TRUE makes this an internal device-control IRP with no input or output buffers; on
    // completion the I/O manager fills p->iosb and signals p->event.
    p->irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, Pdo(), nullptr, 0, nullptr, 0, TRUE,
                                           &p->event, &p->iosb);
    // The block travels in Argument1 of the next stack location, the one the PDO sees when
    // IoCallDriver hands it the IRP.
    IoGetNextIrpStackLocation(p->irp)->Parameters.Others.Argument1 = urb;
    // Every submission is expected to pend; the real result is read from the status block once the
    // event is signalled.
    EXPECT_EQ(IoCallDriver(Pdo(), p->irp), STATUS_PENDING);
  }
  NTSTATUS Submit(PURB urb) {
    Pending p;
    Send(&p, urb);
    // Waits without a time-out, so a request the device never answers would hang here; the
    // silent-pipe test therefore uses Send and ends the request itself.
    KeWaitForSingleObject(&p.event, Executive, KernelMode, FALSE, nullptr);
    return p.iosb.Status;
  }
  // Reads up to 256 bytes of the configuration descriptor and selects the configuration with
  // interface 0, alternate setting 0. The selection block stays in select_ and the interface
  // information in iface_ until FreeSelect; out, if given, receives the block.
  NTSTATUS SelectConfiguration(URB** out = nullptr) {
    std::vector<UCHAR> cfg(256);
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, cfg.data(), nullptr, 256, nullptr);
    EXPECT_EQ(Submit(&urb), STATUS_SUCCESS);
    // The descriptor pointers parsed below point into config_, so it must stay alive while the
    // interface list and the request built from it use them.
    config_ = cfg;
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
    // Interface 0, alternate setting 0, and -1 for class, subclass and protocol, so any class
    // matches.
    PUSB_INTERFACE_DESCRIPTOR i = USBD_ParseConfigurationDescriptorEx(c, c, 0, 0, -1, -1, -1);
    // The list ends with a null descriptor. USBD_CreateConfigurationRequestEx sets each entry's
    // Interface to the interface information inside the block it allocates, which is where the
    // pipe handles appear after the select.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{i, nullptr}, {nullptr, nullptr}};
    select_ = USBD_CreateConfigurationRequestEx(c, list);
    iface_ = list[0].Interface;
    // The status is returned rather than asserted, so tests decide how to check it; the pipe
    // handles in iface_ are usable only after it succeeds.
    NTSTATUS s = Submit(select_);
    if (out) *out = select_;
    return s;
  }
  // i is the pipe's position in the interface information, in the order the selection test checks:
  // index 0 is endpoint 0x81 and index 2 is endpoint 0x02.
  USBD_PIPE_HANDLE PipeHandle(int i) { return iface_->Pipes[i].PipeHandle; }
  // moved and usbd are read from the block after completion, so they hold what the device wrote
  // back: the bytes actually moved and the USBD status, not the values requested.
  NTSTATUS Bulk(int pipe, void* data, ULONG length, ULONG flags, ULONG* moved = nullptr, USBD_STATUS* usbd = nullptr) {
    URB urb{};
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), PipeHandle(pipe),
                                           data, nullptr, length, flags, nullptr);
    NTSTATUS s = Submit(&urb);
    if (moved) *moved = urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    if (usbd) *usbd = urb.UrbHeader.Status;
    return s;
  }
  // Sends a vendor request to the device with index 0; in selects device-to-host, otherwise data
  // goes host-to-device.
  NTSTATUS Vendor(UCHAR request, USHORT value, void* data, ULONG length, bool in) {
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN : 0, 0, request, value, 0, data, nullptr, length, nullptr);
    return Submit(&urb);
  }
  // Frees the pool block USBD_CreateConfigurationRequestEx allocated; TearDown does not free it,
  // so tests call this at their end.
  void FreeSelect() {
    if (select_) ExFreePool(select_);
    select_ = nullptr;
  }

  usbsim::Device* dev_ = nullptr;
  std::vector<UCHAR> config_;
  // select_ owns the selection block and iface_ points inside it, so iface_ must not be used after
  // FreeSelect.
  PURB select_ = nullptr;
  PUSBD_INTERFACE_INFORMATION iface_ = nullptr;
};

// Plugs two devices in turn, with and without remote wake, and checks the device, configuration
// and string descriptors against the options each was given.
TEST_F(UsbSimTest, DescriptorsFollowTheOptions) {
  for (bool wake : {true, false}) {
    usbsim::DeviceOptions o;
    o.remoteWake = wake;
    o.product = u"Bench unit";
    Plug(o);
    USB_DEVICE_DESCRIPTOR d{};
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, &d, nullptr, sizeof d, nullptr);
    ASSERT_EQ(Submit(&urb), STATUS_SUCCESS);
    // A device descriptor is 18 bytes, and the length written back shows the whole descriptor was
    // returned.
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(d.iProduct, 2);

    USB_CONFIGURATION_DESCRIPTOR head{};
    // Asking for just the 9-byte header is enough to learn wTotalLength, the size a full read
    // needs.
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &head, nullptr, 9, nullptr);
    ASSERT_EQ(Submit(&urb), STATUS_SUCCESS);
    // 9 bytes of configuration, 9 of interface and 7 for each of the six endpoints: 9 + 9 + 42 =
    // 60.
    EXPECT_EQ(head.wTotalLength, 9 + 9 + 6 * 7);
    EXPECT_EQ(head.bNumInterfaces, 1);
    EXPECT_EQ((head.bmAttributes & USB_CONFIG_REMOTE_WAKEUP) != 0, wake);

    UCHAR s[256] = {};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, 0,
                                 0, s, nullptr, sizeof s, nullptr);
    // String index 0 answers the language list: 4 bytes, with one language ID, low byte first, in
    // bytes 2 and 3.
    ASSERT_EQ(Submit(&urb), STATUS_SUCCESS);
    EXPECT_EQ(s[0], 4);
    EXPECT_EQ(s[2] | (s[3] << 8), 0x0409);
    // Index 2 is the iProduct value checked above, asked for in the one language the list offered.
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, 2,
                                 0x0409, s, nullptr, sizeof s, nullptr);
    ASSERT_EQ(Submit(&urb), STATUS_SUCCESS);
    // Two header bytes plus two UTF-16 bytes per character: 2 + 2 * 10 = 22 for the ten characters
    // of the name.
    EXPECT_EQ(s[0], 2 + 2 * 10);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(s + 2), 10), u"Bench unit");
    // Destroyed inside the loop so the next pass plugs a fresh device, and cleared so TearDown
    // does not destroy it again.
    usbsim::DestroyDevice(dev_);
    dev_ = nullptr;
  }
}

TEST_F(UsbSimTest, SelectConfigurationReturnsSixBulkPipesInOrder) {
  Plug();
  ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
  ASSERT_EQ(iface_->NumberOfPipes, 6u);
  // Addresses with bit 0x80 set are IN endpoints, so pipes 0, 4 and 5 read and pipes 1, 2 and 3
  // write.
  const UCHAR addresses[6] = {0x81, 0x01, 0x02, 0x03, 0x84, 0x85};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(iface_->Pipes[i].EndpointAddress, addresses[i]);
    EXPECT_EQ(iface_->Pipes[i].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(iface_->Pipes[i].MaximumPacketSize, 512);
    EXPECT_NE(iface_->Pipes[i].PipeHandle, nullptr);
  }
  URB none{};
  // A select-configuration block with a null descriptor deconfigures the device, and the counter
  // records it once.
  UsbBuildSelectConfigurationRequest(&none, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
  EXPECT_EQ(Submit(&none), STATUS_SUCCESS);
  EXPECT_EQ(usbsim::GetCounters(dev_).deconfigurations, 1u);
  FreeSelect();
}

// Pipe 2 fills a loopback that pipe 0 reads back in packets of at most 512 bytes; pipe 4 answers a
// fixed block until its mode is changed.
TEST_F(UsbSimTest, BulkPipesLoopBackAnswerFixedBlocksAndSendShortPackets) {
  Plug();
  ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
  UCHAR out[700], in[1024];
  for (int i = 0; i < 700; ++i) out[i] = static_cast<UCHAR>(i * 7);
  ULONG moved = 0;
  ASSERT_EQ(Bulk(2, out, 700, USBD_SHORT_TRANSFER_OK, &moved), STATUS_SUCCESS);
  EXPECT_EQ(moved, 700u);
  // The 700 looped bytes come back as a full 512-byte packet, leaving 700 - 512 = 188 for the next
  // read.
  ASSERT_EQ(Bulk(0, in, 512, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, &moved), STATUS_SUCCESS);
  EXPECT_EQ(moved, 512u);
  EXPECT_EQ(std::memcmp(in, out, 512), 0);
  ASSERT_EQ(Bulk(0, in, 512, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, &moved), STATUS_SUCCESS);
  EXPECT_EQ(moved, 188u);  // what was left, as a short packet
  EXPECT_EQ(std::memcmp(in, out + 512, 188), 0);

  // The fixed block starts at 0xA5 and steps by 3, so the second byte is 0xA8.
  ASSERT_EQ(Bulk(4, in, 32, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, &moved), STATUS_SUCCESS);
  EXPECT_EQ(moved, 32u);
  EXPECT_EQ(in[0], 0xA5);
  EXPECT_EQ(in[1], 0xA8);

  // ShortPacket with length 3 makes pipe 4 answer only 3 bytes. With USBD_SHORT_TRANSFER_OK that
  // succeeds; without it, the same answer fails with USBD_STATUS_ERROR_SHORT_TRANSFER.
  usbsim::SetPipeMode(dev_, 4, usbsim::PipeMode::ShortPacket, 3);
  ASSERT_EQ(Bulk(4, in, 32, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, &moved), STATUS_SUCCESS);
  EXPECT_EQ(moved, 3u);
  USBD_STATUS usbd = 0;
  EXPECT_EQ(Bulk(4, in, 32, USBD_TRANSFER_DIRECTION_IN, &moved, &usbd), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usbd, USBD_STATUS_ERROR_SHORT_TRANSFER);
  // The length log has one entry for the 700-byte write, not one per packet.
  EXPECT_EQ(usbsim::PipeTransferLengths(dev_, 2), std::vector<ULONG>{700});
  FreeSelect();
}

// StallNext stalls only the next transfer, but that stall halts the pipe, so the following
// transfer fails with ENDPOINT_HALTED until a reset-pipe block clears the halt.
TEST_F(UsbSimTest, AStallHaltsThePipeUntilAResetPipe) {
  Plug();
  ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
  UCHAR b[8] = {};
  USBD_STATUS usbd = 0;
  usbsim::StallNext(dev_, 2);
  EXPECT_EQ(Bulk(2, b, 8, USBD_SHORT_TRANSFER_OK, nullptr, &usbd), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
  EXPECT_EQ(Bulk(2, b, 8, USBD_SHORT_TRANSFER_OK, nullptr, &usbd), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(usbd, USBD_STATUS_ENDPOINT_HALTED);
  // The reset-pipe block is filled by hand: function, header length and the handle of the pipe to
  // reset.
  URB reset{};
  reset.UrbHeader.Function = URB_FUNCTION_RESET_PIPE;
  reset.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  reset.UrbPipeRequest.PipeHandle = PipeHandle(2);
  ASSERT_EQ(Submit(&reset), STATUS_SUCCESS);
  EXPECT_FALSE(usbsim::PipeHalted(dev_, 2));
  EXPECT_EQ(Bulk(2, b, 8, USBD_SHORT_TRANSFER_OK), STATUS_SUCCESS);
  FreeSelect();
}

// Pipe 5 never answers, so a read on it stays pending until something ends it; the same Pending
// and block are reused for each of the three endings.
TEST_F(UsbSimTest, ASilentReadEndsByCancelByAbortPipeOrWhenTheDeviceVanishes) {
  Plug();
  ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
  UCHAR b[64];
  URB urb{};
  UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), PipeHandle(5), b,
                                         nullptr, 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
  Pending p;
  Send(&p, &urb);
  ASSERT_TRUE(kvsys::WaitIdle());  // its delay is over: it now waits on the silent pipe
  // Exactly one request is waiting in the device before the cancel.
  EXPECT_EQ(usbsim::GetCounters(dev_).pending, 1u);
  // IoCancelIrp returns TRUE only when the IRP had a cancel routine, so this shows the device set
  // one while the read waited.
  EXPECT_TRUE(IoCancelIrp(p.irp));
  KeWaitForSingleObject(&p.event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(p.iosb.Status, STATUS_CANCELLED);
  // The cancel sets the USBD status in the block as well as the IRP's status.
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);

  Send(&p, &urb);
  ASSERT_TRUE(kvsys::WaitIdle());
  URB abort{};
  abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
  abort.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  abort.UrbPipeRequest.PipeHandle = PipeHandle(5);
  // The abort block itself succeeds, and the read it ends completes with STATUS_CANCELLED.
  EXPECT_EQ(Submit(&abort), STATUS_SUCCESS);
  KeWaitForSingleObject(&p.event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(p.iosb.Status, STATUS_CANCELLED);

  Send(&p, &urb);
  ASSERT_TRUE(kvsys::WaitIdle());
  // Vanish ends the waiting read with DEVICE_NOT_CONNECTED, and afterwards a new transfer on
  // another pipe fails the same way.
  usbsim::Vanish(dev_);
  KeWaitForSingleObject(&p.event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(p.iosb.Status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(Bulk(2, b, 8, USBD_SHORT_TRANSFER_OK), STATUS_DEVICE_NOT_CONNECTED);
  FreeSelect();
}

// Walks the image record by record. Byte 0 is the data length (at most 16), bytes 1 and 2 are the
// load address with the high byte first, and the data follows. A record with length 0 ends the
// image.
TEST_F(UsbSimTest, FirmwareImageHasTheRecordLayout) {
  unsigned records = 0, bytes = 0, last = 0;
  const unsigned char* p = KvFirmwareImage;
  while (p[0]) {
    ASSERT_LE(p[0], 16);
    last = p[1] * 256u + p[2];
    ++records;
    bytes += p[0];
    p += 3 + p[0];
  }
  EXPECT_EQ(records, 797u);
  EXPECT_EQ(bytes, 11350u);
  // The first record loads at address 0.
  EXPECT_EQ(KvFirmwareImage[2] | (KvFirmwareImage[1] << 8), 0);
  EXPECT_EQ(last, 0x2CC0u);
  // The three header bytes of the terminating record count in the image size, which is why p + 3
  // is compared.
  EXPECT_EQ(static_cast<size_t>(p + 3 - KvFirmwareImage), KvFirmwareImageSize);
}

// Loads the whole image twice, each time between holding the microcontroller in reset and
// releasing it. The second pass flips one byte of record 300, and the device compares its memory
// with the image at each release.
TEST_F(UsbSimTest, FirmwareLoadedInResetIsCheckedByteForByteAtRelease) {
  Plug();
  UCHAR one = 1, zero = 0;
  UCHAR data[16];
  // Program memory refuses writes while the processor runs.
  EXPECT_EQ(Vendor(0xA0, 0x0000, data, 4, false), STATUS_UNSUCCESSFUL);
  size_t corrupted = 0;
  for (bool corrupt : {false, true}) {
    int record = 0;
    // Writing 1 to address 0xE600 with request 0xA0 holds the microcontroller in reset, as inReset
    // confirms; writing 0 later releases it.
    ASSERT_EQ(Vendor(0xA0, 0xE600, &one, 1, false), STATUS_SUCCESS);
    EXPECT_TRUE(usbsim::MicrocontrollerState(dev_).inReset);
    for (const unsigned char* p = KvFirmwareImage; p[0]; p += 3 + p[0]) {
      std::memcpy(data, p + 3, p[0]);
      USHORT address = static_cast<USHORT>(p[1] * 256 + p[2]);
      // Only the 300th record of the corrupting pass is changed. Its fourth data byte sits at the
      // record's address + 3, so a record loading at A gives firstMismatch A + 3.
      if (corrupt && ++record == 300) {
        data[3] ^= 0xFF;
        corrupted = address + 3u;
      }
      ASSERT_EQ(Vendor(0xA0, address, data, p[0], false), STATUS_SUCCESS);
    }
    // The release triggers the comparison: the clean pass must match, and the corrupted pass must
    // name the flipped byte.
    ASSERT_EQ(Vendor(0xA0, 0xE600, &zero, 1, false), STATUS_SUCCESS);
    auto mc = usbsim::MicrocontrollerState(dev_);
    EXPECT_FALSE(mc.inReset);
    EXPECT_EQ(mc.lastReleaseMatched, !corrupt);
    if (corrupt) {
      EXPECT_EQ(mc.firstMismatch, corrupted);
    }
  }
  // One release per pass, so two in all.
  EXPECT_EQ(usbsim::MicrocontrollerState(dev_).releases, 2u);
}

// 0xDC reads back its own request code and the next value, and 0xDE with value 2 reads what value
// 1 wrote.
TEST_F(UsbSimTest, VendorRequestsAreLoggedAndAnswered) {
  Plug();
  UCHAR in[4] = {9, 8, 7, 6}, out[4] = {};
  EXPECT_EQ(Vendor(0xD3, 0, nullptr, 0, false), STATUS_SUCCESS);
  EXPECT_EQ(Vendor(0xDC, 0, out, 2, true), STATUS_SUCCESS);
  EXPECT_EQ(out[0], 0xDC);
  EXPECT_EQ(out[1], 0xDD);
  EXPECT_EQ(Vendor(0xDE, 1, in, 4, false), STATUS_SUCCESS);
  EXPECT_EQ(Vendor(0xDE, 2, out, 4, true), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(in, out, 4), 0);
  EXPECT_EQ(Vendor(0xC0, 0, nullptr, 0, false), STATUS_UNSUCCESSFUL);  // outside the device's set
  auto log = usbsim::VendorLog(dev_);
  // The refused 0xC0 request is not logged, so the log holds the other four requests in order and
  // the third is the 0xDE write with value 1.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].request, 0xD3);
  EXPECT_EQ(log[2].value, 1);
}

}  // namespace
