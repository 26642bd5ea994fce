// The platform KV5120 compiles against. On Linux that is our kernel and
// USB-stack layer (kvos) with its verifier: the tests, kv5120-cli and the
// soak. For Windows x64 (kv5120.sys, cross-compiled with MinGW-w64) it is the
// real kernel, HAL, USB driver library and WMI library, declared by MinGW-w64's
// own kernel headers; the layer's test hooks compile to nothing there.
#pragma once

#if defined(_WIN32)

// wdm.h defines these two itself; in C++ the compiler's intrinsic header
// must not declare them a second time.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <wdm.h>
#include <usb.h>
extern "C" { // the USB driver library's header does not say so itself
#include <usbdlib.h>
}
#include <usbioctl.h>
#include <wmilib.h>
#include <wmistr.h>

// A UTF-16 literal: wchar_t is 16 bits here.
#define KV_WIDE(s) L##s

// The verifier is a tool of the layer; the real kernel has its own.
inline VOID KvVerifierTrackIoCount(PDEVICE_OBJECT, const volatile LONG*, LONG) {}

#else

#include <kvos/wdm.h>
#include <kvos/usb.h>
#include <kvos/wmilib.h>

// A UTF-16 literal: the layer's WCHAR is char16_t.
#define KV_WIDE(s) u##s

#endif
