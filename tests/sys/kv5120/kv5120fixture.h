// A simulated system with KV5120 loaded above the simulated bus and device.
#pragma once

#include <kv5120/kv5120ioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvos/testing.h"
#include "kvos/usb.h"
#include "usbsim/usbsim.h"

// Loads the driver through DriverEntry, plugs in a simulated USB device and starts it through Plug
// and Play, then gives tests helpers for opening handles and sending control codes. Start must run
// before Open, because opening goes through the device interface. Every handle opened through Open
// or TryOpen is recorded in handles_. TearDown closes whatever is still recorded, then removes the
// node, destroys the device and unloads the driver, in that order.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace kv5120test {

inline constexpr GUID kKv5120Interface = {0x4c9e98d5, 0x9665, 0x4aba,
                                          {0x81, 0xa1, 0xbd, 0x6f, 0x3c, 0xc8, 0x13, 0xf3}};

struct Reply {
  NTSTATUS status = STATUS_PENDING;
  ULONG bytes = 0;
  std::vector<UCHAR> data;
};

class Kv5120Test : public kvsys::SystemTest {
 protected:
  // The layer's clock runs fast, so the driver's 10 s read time-out takes
  // 10 ms of real time.
  kvsys::SystemConfig Configure() override {
    kvsys::SystemConfig c;
    c.clockRate = 1000;
    return c;
  }

  void TearDown() override {
    // Handles are closed before the node is removed, so the remove does not find opens still
    // outstanding.
    for (kvsys::Handle* h : handles_) kvsys::Close(h);
    handles_.clear();
    if (node_) {
      EXPECT_EQ(kvsys::PnpRemoveFromAnyState(node_), STATUS_SUCCESS);
    }
    if (dev_) usbsim::DestroyDevice(dev_);
    if (driver_) kvsys::UnloadDriver(driver_);
    kvsys::SystemTest::TearDown();
  }

  // Loads the driver, plugs the device in and starts it.
  void Start(const usbsim::DeviceOptions& options = {}) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    driver_ = kvsys::LoadDriver(DriverEntry, u"KV5120", &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    dev_ = usbsim::CreateDevice(options);
    node_ = kvsys::CreateDevNode(usbsim::Pdo(dev_));
    ASSERT_EQ(kvsys::PnpAddDevice(node_, driver_), STATUS_SUCCESS);
    ASSERT_EQ(kvsys::PnpStart(node_), STATUS_SUCCESS);
    ASSERT_TRUE(kvsys::WaitIdle());  // the wait-wake request is on its way from the power manager
  }

  kvsys::Handle* Open() {
    kvsys::Handle* h = nullptr;
    EXPECT_EQ(kvsys::OpenByInterface(kKv5120Interface, &h), STATUS_SUCCESS);
    if (h) handles_.push_back(h);
    return h;
  }

  NTSTATUS TryOpen(kvsys::Handle** h) {
    NTSTATUS status = kvsys::OpenByInterface(kKv5120Interface, h);
    // Only a successful open is recorded, so TearDown never closes a handle that was not opened.
    if (NT_SUCCESS(status)) handles_.push_back(*h);
    return status;
  }

  void CloseHandle(kvsys::Handle* h) {
    // The handle leaves the list before it is closed, so TearDown will not close it a second time.
    std::erase(handles_, h);
    EXPECT_EQ(kvsys::Close(h), STATUS_SUCCESS);
  }

  Reply Ioctl(kvsys::Handle* h, ULONG code, std::vector<UCHAR> in, ULONG out) {
    Reply r;
    // The output is pre-filled with 0xEE, so bytes the driver did not write stay distinguishable
    // from written zeros; r.bytes reports how many it claimed.
    r.data.assign(out, 0xEE);
    // An empty input or a zero output length is passed as a null pointer with length 0.
    r.status = kvsys::DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), (ULONG)in.size(),
                                      out ? r.data.data() : nullptr, out, &r.bytes);
    return r;
  }

  static std::vector<UCHAR> Word32(ULONG v) {
    std::vector<UCHAR> b(4);
    // Copies v in host byte order.
    std::memcpy(b.data(), &v, 4);
    return b;
  }

  PDRIVER_OBJECT driver_ = nullptr;
  usbsim::Device* dev_ = nullptr;
  kvsys::DevNode* node_ = nullptr;
  std::vector<kvsys::Handle*> handles_;
};

}  // namespace kv5120test
