// Two tiny drivers stacked on each other: the lower one completes, pends or
// holds requests as a test tells it; the upper one passes them down. Both
// are plain dispatch routines on the layer, so the layer's request
// handling and its verifier are what a test sees.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "kvos/testing.h"
#include "kvos/wdm.h"

namespace kvtest {

enum class LowerMode {
  Complete,      // completes at once with lowerStatus
  Pend,          // marks pending and keeps the request in held
  PendCancelable // as Pend, with a cancel routine that completes it STATUS_CANCELLED
};

struct Stack {
  PDRIVER_OBJECT lowerDriver = nullptr;
  PDRIVER_OBJECT upperDriver = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  PDEVICE_OBJECT upper = nullptr;
  LowerMode mode = LowerMode::Complete;
  NTSTATUS lowerStatus = STATUS_SUCCESS;
  std::atomic<PIRP> held{nullptr};
  std::atomic<int> cancelRoutineRuns{0};
  // The upper driver's dispatch; by default it skips its location and passes down.
  std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> upperDispatch;
};

Stack& Current();

// Builds the two devices (the lower one a PDO of its own driver).
void BuildStack();
// Completes the held request with status from this thread (at DISPATCH_LEVEL,
// as a bus driver's thread would).
void CompleteHeld(NTSTATUS status);

// A fresh request for the upper device (IoAllocateIrp), its next location set
// to an internal device control with code 1.
PIRP NewIrp(CCHAR stackSize = 0);

}  // namespace kvtest
