// Requests through two tiny stacked drivers: completion routine selection,
// "more processing required", pending propagation, cancellation races, and
// the verifier's rules about completing, freeing and deleting.
#include <thread>

#include "stack.h"

namespace {

using kvtest::Current;
using kvtest::LowerMode;

class RequestsTest : public kvsys::SystemTest {
 protected:
  void SetUp() override {
    kvsys::SystemTest::SetUp();
    kvtest::BuildStack();
  }
  // For tests that break a rule on purpose: record instead of failing.
  void ExpectViolations() {
    kvsys::SetViolationHook([](const kvsys::Violation&) {});
  }
  static bool Violated(const char* rule) {
    for (auto& v : kvsys::Violations())
      if (v.rule == rule) return true;
    return false;
  }
};

struct Built {
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  PIRP irp = nullptr;
  Built() {
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, FILE_ANY_ACCESS),
                                        Current().upper, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  }
  bool Done() { return KeReadStateEvent(&event) != 0; }
};

struct RoutineLog {
  int calls = 0;
  BOOLEAN pendingReturned = FALSE;
  NTSTATUS returnValue = STATUS_SUCCESS;
};

NTSTATUS LogRoutine(PDEVICE_OBJECT, PIRP irp, PVOID ctx) {
  auto* log = static_cast<RoutineLog*>(ctx);
  log->calls++;
  log->pendingReturned = irp->PendingReturned;
  return log->returnValue;
}

struct SelectionCase {
  NTSTATUS status;
  bool cancelFlag;
  bool onSuccess, onError, onCancel;
  bool called;
};

TEST_F(RequestsTest, CompletionRoutineRunsBySuccessErrorOrCancel) {
  const SelectionCase cases[] = {
      {STATUS_SUCCESS, false, true, false, false, true},
      {STATUS_SUCCESS, false, false, true, true, false},
      {STATUS_UNSUCCESSFUL, false, false, true, false, true},
      {STATUS_UNSUCCESSFUL, false, true, false, false, false},
      {STATUS_CANCELLED, true, false, false, true, true},
      {STATUS_CANCELLED, true, true, false, false, false},
      {STATUS_SUCCESS, true, false, false, true, true},
      {STATUS_BUFFER_OVERFLOW, false, true, false, false, false},  // a warning is not a success
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status << " cancel " << c.cancelFlag << " s/e/c " << c.onSuccess
                                    << c.onError << c.onCancel);
    Current().lowerStatus = c.status;
    Built b;
    RoutineLog log;
    IoSetCompletionRoutine(b.irp, LogRoutine, &log, c.onSuccess, c.onError, c.onCancel);
    b.irp->Cancel = c.cancelFlag;
    EXPECT_EQ(IoCallDriver(Current().upper, b.irp), c.status);
    EXPECT_EQ(log.calls, c.called ? 1 : 0);
    EXPECT_TRUE(b.Done());
    EXPECT_EQ(b.iosb.Status, c.status);
  }
}

TEST_F(RequestsTest, MoreProcessingRequiredStopsTheWalkUntilTheOwnerCompletesAgain) {
  Built b;
  RoutineLog log;
  log.returnValue = STATUS_MORE_PROCESSING_REQUIRED;
  IoSetCompletionRoutine(b.irp, LogRoutine, &log, TRUE, TRUE, TRUE);
  Current().lowerStatus = STATUS_UNSUCCESSFUL;
  IoCallDriver(Current().upper, b.irp);
  EXPECT_EQ(log.calls, 1);
  EXPECT_FALSE(b.Done());  // the request is the routine owner's again
  b.irp->IoStatus.Status = STATUS_IO_TIMEOUT;
  IoCompleteRequest(b.irp, IO_NO_INCREMENT);
  EXPECT_TRUE(b.Done());
  EXPECT_EQ(b.iosb.Status, STATUS_IO_TIMEOUT);
}

struct PendingCase {
  bool upperMarks;  // the upper driver marks its own location before passing the request on
  bool lowerPends;  // else the lower driver completes at once
  bool violation;
};

// The upper driver copies its location without a routine, so the mark the
// lower driver makes in its own location reaches the originator's routine
// through it; the upper one may return STATUS_PENDING only when it marked
// its own location itself.
TEST_F(RequestsTest, PendingNeedsTheDispatchersOwnMarkAndReachesTheOriginator) {
  const PendingCase cases[] = {
      {true, true, false},
      {false, true, true},    // the lower driver's mark does not count
      {false, false, false},  // returns the lower driver's status
      {true, false, false},   // completed below, marked and pending: legal
  };
  for (const PendingCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "upper marks " << c.upperMarks << ", lower pends " << c.lowerPends);
    ExpectViolations();
    kvsys::ClearViolations();
    Current().mode = c.lowerPends ? LowerMode::Pend : LowerMode::Complete;
    const bool marks = c.upperMarks;
    Current().upperDispatch = [marks](PDEVICE_OBJECT, PIRP irp) {
      if (marks) IoMarkIrpPending(irp);
      IoCopyCurrentIrpStackLocationToNext(irp);
      NTSTATUS status = IoCallDriver(Current().lower, irp);
      return marks ? STATUS_PENDING : status;
    };
    PIRP irp = kvtest::NewIrp(static_cast<CCHAR>(Current().upper->StackSize + 1));
    // The originator takes a location of its own, so its routine runs above
    // the upper driver's location and sees what that location passed up.
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
    IoCopyCurrentIrpStackLocationToNext(irp);
    RoutineLog log;
    log.returnValue = STATUS_MORE_PROCESSING_REQUIRED;
    IoSetCompletionRoutine(irp, LogRoutine, &log, TRUE, TRUE, TRUE);
    NTSTATUS returned = IoCallDriver(Current().upper, irp);
    EXPECT_EQ(returned == STATUS_PENDING, c.lowerPends || c.upperMarks);
    EXPECT_EQ(Violated(kvsys::kRulePending), c.violation);
    if (c.lowerPends) {
      EXPECT_EQ(log.calls, 0);
      std::thread([] { kvtest::CompleteHeld(STATUS_SUCCESS); }).join();
    }
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.pendingReturned != 0, c.lowerPends || c.upperMarks);
    IoFreeIrp(irp);
  }
}

NTSTATUS ForgetsPending(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }

TEST_F(RequestsTest, VerifierCatchesAPendingStateNotPropagated) {
  ExpectViolations();
  Current().mode = LowerMode::Pend;
  Current().upperDispatch = [](PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, ForgetsPending, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(Current().lower, irp);
  };
  Built b;
  EXPECT_EQ(IoCallDriver(Current().upper, b.irp), STATUS_PENDING);
  EXPECT_EQ(kvsys::Violations().size(), 1u);  // pending returned without its own mark
  std::thread([] { kvtest::CompleteHeld(STATUS_SUCCESS); }).join();
  ASSERT_EQ(kvsys::Violations().size(), 2u);  // and the routine did not make up for it
  EXPECT_EQ(kvsys::Violations()[1].rule, kvsys::kRulePending);
  EXPECT_TRUE(b.Done());
}

struct OwnedIrp {
  PIRP irp;
  RoutineLog log;
  explicit OwnedIrp() {
    irp = kvtest::NewIrp();
    log.returnValue = STATUS_MORE_PROCESSING_REQUIRED;
    IoSetCompletionRoutine(irp, LogRoutine, &log, TRUE, TRUE, TRUE);
  }
  ~OwnedIrp() { IoFreeIrp(irp); }
};

TEST_F(RequestsTest, CancelBeforeOrAfterTheCancelRoutineIsSetEndsTheRequestOnce) {
  Current().mode = LowerMode::PendCancelable;
  {
    OwnedIrp r;  // cancelled before the lower driver set its routine: it sees Irp->Cancel
    EXPECT_FALSE(IoCancelIrp(r.irp));
    EXPECT_EQ(IoCallDriver(Current().upper, r.irp), STATUS_PENDING);
    EXPECT_EQ(r.log.calls, 1);
    EXPECT_EQ(r.irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(Current().cancelRoutineRuns, 0);
  }
  {
    OwnedIrp r;  // cancelled while held: the routine runs under the cancel lock and completes it
    EXPECT_EQ(IoCallDriver(Current().upper, r.irp), STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(r.irp));
    EXPECT_EQ(r.log.calls, 1);
    EXPECT_EQ(r.irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(Current().cancelRoutineRuns, 1);
  }
  {
    OwnedIrp r;  // cancelled after completion: nothing to do
    IoCallDriver(Current().upper, r.irp);
    kvtest::CompleteHeld(STATUS_SUCCESS);
    EXPECT_FALSE(IoCancelIrp(r.irp));
    EXPECT_EQ(r.log.calls, 1);
    EXPECT_EQ(r.irp->IoStatus.Status, STATUS_SUCCESS);
  }
}

TEST_F(RequestsTest, CancelRacingCompletionFinishesEachRequestExactlyOnce) {
  Current().mode = LowerMode::PendCancelable;
  int cancelled = 0;
  for (int i = 0; i < 300; ++i) {
    OwnedIrp r;
    IoCallDriver(Current().upper, r.irp);
    std::thread completer([] { kvtest::CompleteHeld(STATUS_SUCCESS); });
    IoCancelIrp(r.irp);
    completer.join();
    ASSERT_EQ(r.log.calls, 1) << "iteration " << i;
    if (r.irp->IoStatus.Status == STATUS_CANCELLED) ++cancelled;
  }
  EXPECT_EQ(Current().cancelRoutineRuns.load(), cancelled);
}

// ---------------------------------------------------------------- verifier rules

TEST_F(RequestsTest, VerifierCatchesADoubleCompletion) {
  ExpectViolations();
  Built b;
  IoCallDriver(Current().upper, b.irp);
  ASSERT_TRUE(b.Done());
  IoCompleteRequest(b.irp, IO_NO_INCREMENT);
  ASSERT_EQ(kvsys::Violations().size(), 1u);
  EXPECT_EQ(kvsys::Violations()[0].rule, kvsys::kRuleDoubleCompletion);
}

TEST_F(RequestsTest, VerifierCatchesACompletionWhileTheLowerDriverHoldsTheRequest) {
  ExpectViolations();
  Current().mode = LowerMode::Pend;
  Current().upperDispatch = [](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoCallDriver(Current().lower, irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);  // the lower driver still has it
    return STATUS_PENDING;
  };
  Built b;
  IoCallDriver(Current().upper, b.irp);
  EXPECT_TRUE(Violated(kvsys::kRuleCompletedWhileOwnedBelow));
}

TEST_F(RequestsTest, VerifierCatchesADeviceDeletedWithARequestInFlight) {
  ExpectViolations();
  Current().mode = LowerMode::Pend;
  Built b;
  IoCallDriver(Current().upper, b.irp);
  IoDetachDevice(Current().lower);
  IoDeleteDevice(Current().upper);
  EXPECT_TRUE(Violated(kvsys::kRuleDeleteWithRequests));
}

TEST_F(RequestsTest, VerifierCatchesTheOutstandingIoCountOffItsBaseAtDelete) {
  ExpectViolations();
  static volatile LONG count = 2;
  KvVerifierTrackIoCount(Current().upper, &count, 0);
  IoDetachDevice(Current().lower);
  IoDeleteDevice(Current().upper);
  ASSERT_EQ(kvsys::Violations().size(), 1u);
  EXPECT_EQ(kvsys::Violations()[0].rule, kvsys::kRuleIoCountAtDelete);
}

TEST_F(RequestsTest, VerifierCatchesSpinLocksReleasedOutOfOrder) {
  ExpectViolations();
  KSPIN_LOCK a, b;
  KeInitializeSpinLock(&a);
  KeInitializeSpinLock(&b);
  KIRQL old;
  KeAcquireSpinLock(&a, &old);
  KeAcquireSpinLockAtDpcLevel(&b);
  KeReleaseSpinLockFromDpcLevel(&a);
  EXPECT_TRUE(Violated(kvsys::kRuleLockOrder));
  KeReleaseSpinLock(&b, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(RequestsTest, VerifierCatchesAWaitAtDispatchLevel) {
  ExpectViolations();
  KSPIN_LOCK a;
  KeInitializeSpinLock(&a);
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, TRUE);
  KIRQL old;
  KeAcquireSpinLock(&a, &old);
  KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
  KeReleaseSpinLock(&a, old);
  EXPECT_TRUE(Violated(kvsys::kRuleIrql));
}

// ---------------------------------------------------------------- a driver that leaks

NTSTATUS LeakyEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
  ExAllocatePoolWithTag(NonPagedPool, 16, 'KluB');
  return STATUS_SUCCESS;
}

TEST_F(RequestsTest, UnloadReportsPoolLeftBehindByTag) {
  ExpectViolations();
  NTSTATUS st;
  PDRIVER_OBJECT d = kvsys::LoadDriver(LeakyEntry, u"Leaky", &st);
  ASSERT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(kvsys::OutstandingPoolByTag()["BulK"], 1u);
  kvsys::UnloadDriver(d);
  ASSERT_FALSE(kvsys::Violations().empty());
  EXPECT_EQ(kvsys::Violations()[0].rule, kvsys::kRulePoolLeak);
  EXPECT_NE(kvsys::Violations()[0].detail.find("\"BulK\""), std::string::npos);
}

}  // namespace
