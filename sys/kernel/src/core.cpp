// Verifier reporting, debug output, the clock, IRQL, spin locks, events and
// waits, timers and DPCs, the worker threads, pool, strings and registry.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "internal.h"

namespace kvimpl {

// ---------------------------------------------------------------- verifier

namespace {
// Guards the violation list and the hook. Report copies the hook under it and calls the copy after
// releasing it, so a hook may itself call Violations or SetViolationHook without deadlocking.
std::mutex g_verifierMutex;
// Every reported violation in report order, kept until ClearViolations and read by Violations and
// ViolationReport.
std::vector<kvsys::Violation> g_violations;
kvsys::ViolationHook g_hook;
// Starts on. While it is off, Report drops violations entirely: nothing is recorded, no hook runs
// and nothing aborts.
std::atomic<bool> g_verifierOn{true};
}  // namespace

bool VerifierOn() { return g_verifierOn.load(); }

// Records the violation, then either passes it to the hook and returns to the caller, or, with no
// hook set, prints it and aborts the process. Callers such as ExFreePoolWithTag go on after a
// Report only in the hook case; without a hook any violation is fatal.
void Report(const char* rule, const std::string& detail) {
  if (!VerifierOn()) return;
  kvsys::Violation v{rule, detail};
  kvsys::ViolationHook hook;
  {
    std::lock_guard<std::mutex> lock(g_verifierMutex);
    g_violations.push_back(v);
    hook = g_hook;
  }
  if (hook) {
    hook(v);
    return;
  }
  std::fprintf(stderr, "kvos verifier: %s: %s\n", v.rule.c_str(), v.detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// Used when a wait or spin can never finish. It reports first so a hook sees the violation, then
// always aborts even if the hook returned. With the verifier on and no hook set, Report aborts
// before the longer report below is printed.
[[noreturn]] void StuckStop(const std::string& detail) {
  Report(kvsys::kRuleStuckRequest, detail);
  std::string report = "kvos verifier: " + std::string(kvsys::kRuleStuckRequest) + ": " + detail +
                       "\nkvos verifier: the thread cannot go on; every violation so far:\n" +
                       kvsys::ViolationReport() + "kvos verifier: in flight:\n" + InFlightReport();
  std::fprintf(stderr, "%s", report.c_str());
  std::fflush(stderr);
  // stdout is flushed too, so output the program wrote there is not lost at the abort.
  std::fflush(stdout);
  std::abort();
}

// Lists live IRPs first, then tracked I/O counts, each on its own line indented two spaces, and
// prints "nothing" when both lists are empty.
std::string InFlightReport() {
  std::string out;
  for (auto& d : LiveIrpDescriptions()) out += "  " + d + "\n";
  for (auto& c : TrackedIoCounts()) out += "  " + c + "\n";
  if (out.empty()) out = "  nothing\n";
  return out;
}

// Pointer text as printf's %p gives it, used in violation details to name locks, objects and pool
// blocks.
std::string Hex(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

// Reads the tag low byte first, so the byte in bits 0–7 is the first character. Bytes outside
// printable ASCII (32 to 126) become '?', so the result always has exactly four characters.
std::string TagText(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

// ---------------------------------------------------------------- clock

namespace {
// Layer time counts from this moment, fixed during static initialisation at program start.
const std::chrono::steady_clock::time_point g_realStart = std::chrono::steady_clock::now();
// Layer time runs this many times as fast as real time. NowLayer multiplies by it and LayerToReal
// divides by it.
std::atomic<double> g_clockRate{1.0};
// 2026-01-01 in 100 ns units since 1601: the layer's time starts there.
constexpr LONGLONG kSystemTimeBase = 134116992000000000LL;
}  // namespace

// Zero or negative rates fall back to 1.0, so LayerToReal never divides by zero or by a negative
// rate.
void SetClockRate(double rate) { g_clockRate.store(rate > 0 ? rate : 1.0); }

// Real elapsed nanoseconds times the rate, divided by 100, gives 100 ns layer units. Example: 2 ms
// real at rate 5 is 2,000,000 × 5 / 100 = 100,000 units, which is 10 ms of layer time.
LONGLONG NowLayer() {
  auto real = std::chrono::steady_clock::now() - g_realStart;
  double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(real).count());
  return static_cast<LONGLONG>(ns * g_clockRate.load() / 100.0);
}

// Turns a layer interval into a real steady_clock deadline. Negative intervals clamp to 0, so a
// due time already past gives "now".
std::chrono::steady_clock::time_point RealDeadline(LONGLONG layerInterval) {
  return std::chrono::steady_clock::now() + kvsys::LayerToReal(static_cast<ULONGLONG>(std::max<LONGLONG>(0, layerInterval)));
}

// ---------------------------------------------------------------- IRQL and acting device

namespace {
// Per-thread IRQL. Job threads and the timer thread set their own level; every other thread starts
// at PASSIVE_LEVEL.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
// The device the current thread acts for. Job threads and the timer thread reset it after each job
// or DPC.
thread_local PDEVICE_OBJECT t_acting = nullptr;
// Spin locks this thread holds, in acquisition order. Used to catch a second acquire, an
// out-of-order release, lowering IRQL while a lock is held, and waiting while a lock is held.
thread_local std::vector<PKSPIN_LOCK> t_held;

// Written only by SetThreadPreemptUs. Once set, this thread no longer follows PreemptUs().
thread_local int64_t t_preemptUs = -1;  // this thread's own setting, when not -1

// Another thread may run here: sleep a little when the system asks for it.
void Preempt() {
  // Sleeps a uniform random 0 to us microseconds, inclusive. Example: us = 3 gives rng() % 4, so
  // 0–3 µs.
  const uint32_t us = t_preemptUs >= 0 ? static_cast<uint32_t>(t_preemptUs) : PreemptUs();
  if (us == 0) return;
  // One generator per thread, so threads share no state and need no lock here.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % (us + 1)));
}
}  // namespace

PDEVICE_OBJECT ActingDevice() { return t_acting; }
void SetActingDevice(PDEVICE_OBJECT d) { t_acting = d; }
// Saves the current level and restores it on destruction, so nested scopes must end in reverse
// order.
IrqlScope::IrqlScope(KIRQL level) : prev(t_irql) { t_irql = level; }
IrqlScope::~IrqlScope() { t_irql = prev; }

bool ThreadHolds(PKSPIN_LOCK lock) { return std::find(t_held.begin(), t_held.end(), lock) != t_held.end(); }

// ---------------------------------------------------------------- dispatcher

namespace {
std::mutex g_dispatcherMutex;
std::condition_variable g_dispatcherCv;
}  // namespace
std::mutex& DispatcherMutex() { return g_dispatcherMutex; }
std::condition_variable& DispatcherCv() { return g_dispatcherCv; }
// Sets the state, then wakes every waiter on the one shared condition variable; each waiter
// rechecks its own object. Callers hold DispatcherMutex, so a waiter that is between its check and
// its wait cannot miss the wake.
void SignalObject(DISPATCHER_HEADER* h) {
  __atomic_store_n(&h->SignalState, 1, __ATOMIC_SEQ_CST);
  g_dispatcherCv.notify_all();
}

// ---------------------------------------------------------------- injection

namespace {
// Guards the injection settings, the random generator and the failure count. Inject() hands out
// the settings unlocked, so callers take InjectMutex themselves.
std::mutex g_injectMutex;
Injections g_inject;
std::mt19937_64 g_injectRng;
unsigned g_injected = 0;
}  // namespace
std::mutex& InjectMutex() { return g_injectMutex; }
Injections& Inject() { return g_inject; }
// Counted failures come first. An entry with tag 0 matches any tag. Matching calls pass while skip
// lasts, then count calls fail. Example: skip 2, count 1 means calls 1 and 2 pass, call 3 fails
// and later calls pass.
bool ShouldFail(Injection& inj, ULONG tag) {
  std::lock_guard<std::mutex> lock(g_injectMutex);
  bool fail = false;
  if (inj.count != 0 && (inj.tag == 0 || inj.tag == tag)) {
    if (inj.skip > 0) {
      --inj.skip;
    } else {
      --inj.count;
      fail = true;
    }
  }
  // The random rate applies only when the counted path did not fail. permille is out of 1000, so
  // 50 fails about 5% of calls.
  if (!fail && inj.permille != 0) fail = g_injectRng() % 1000 < inj.permille;
  // Counts both counted and random failures; InjectedFailures reads it.
  if (fail) ++g_injected;
  return fail;
}
// Clears every counted setting and random rate along with the count. The generator keeps its
// state.
void ResetInjections() {
  std::lock_guard<std::mutex> lock(g_injectMutex);
  g_inject = Injections{};
  g_injected = 0;
}

// ---------------------------------------------------------------- threads

void JobThread::Start(const char* /*name*/, KIRQL irql) {
  // Does nothing while a thread is already running. The name is not used.
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  irql_ = irql;
  // The thread uses this object until Stop joins it.
  thread_ = std::thread([this] { Run(); });
}

// Jobs may be posted before Start; they wait in the queue until Run takes them.
void JobThread::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

// Runs jobs one at a time in FIFO order. The lock is dropped while a job runs, so Post and Idle
// never wait for it. running_ tells a job in progress apart from an empty queue.
void JobThread::Run() {
  t_irql = irql_;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    // The loop exits only once the queue is empty, so jobs already queued still run after stop_ is
    // set.
    if (jobs_.empty()) {
      if (stop_) return;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    lock.unlock();
    job();
    // A job may change the IRQL or the acting device; both are restored so the next job starts the
    // same way.
    t_irql = irql_;
    t_acting = nullptr;
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

// The thread is moved out under the lock and joined outside it, because Run needs mu_ to see stop_
// and return. The final clear drops only jobs posted after the join.
void JobThread::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  jobs_.clear();
}

// True only when nothing is queued and no job is running, so a job in progress counts as busy.
bool JobThread::Idle() {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.empty() && !running_;
}

// Function-local statics are built on first use, and that construction is thread-safe.
JobThread& Worker() {
  static JobThread t;
  return t;
}
JobThread& PowerThread() {
  static JobThread t;
  return t;
}

// ---------------------------------------------------------------- timers and DPCs

namespace {
// Guards the timer list, the DPC queue and the two flags. The timer thread waits on g_timerCv.
std::mutex g_timerMutex;
std::condition_variable g_timerCv;
// Armed timers in no particular order; TimerLoop scans all of them for due ones and for the
// earliest due time.
std::vector<PKTIMER> g_timers;
std::deque<PKDPC> g_dpcs;
bool g_timerStop = false;
bool g_dpcRunning = false;
std::thread g_timerThread;

// Runs at DISPATCH_LEVEL. Queued DPCs always run before stop or the timers are checked, so a stop
// takes effect only once the DPC queue is empty. Each DPC runs with the mutex released, so it can
// queue DPCs or set timers itself.
void TimerLoop() {
  t_irql = DISPATCH_LEVEL;
  std::unique_lock<std::mutex> lock(g_timerMutex);
  for (;;) {
    if (!g_dpcs.empty()) {
      PKDPC dpc = g_dpcs.front();
      g_dpcs.pop_front();
      // Inserted is cleared before the routine runs, so a DPC may queue itself again from its own
      // routine.
      __atomic_store_n(&dpc->Inserted, 0, __ATOMIC_SEQ_CST);
      PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
      // The arguments are copied under the lock because KeInsertQueueDpc may overwrite them as
      // soon as Inserted is 0.
      PVOID ctx = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
      g_dpcRunning = true;
      lock.unlock();
      routine(dpc, ctx, a1, a2);
      t_irql = DISPATCH_LEVEL;
      t_acting = nullptr;
      lock.lock();
      g_dpcRunning = false;
      g_timerCv.notify_all();
      continue;
    }
    if (g_timerStop) return;
    LONGLONG now = NowLayer();
    LONGLONG earliest = INT64_MAX;
    bool fired = false;
    for (size_t i = 0; i < g_timers.size();) {
      PKTIMER t = g_timers[i];
      // A due timer is erased and i is not advanced, so the element moved into slot i is checked
      // next.
      if (t->DueTime <= now) {
        g_timers.erase(g_timers.begin() + static_cast<long>(i));
        __atomic_store_n(&t->Inserted, 0, __ATOMIC_SEQ_CST);
        {
          std::lock_guard<std::mutex> d(DispatcherMutex());
          SignalObject(&t->Header);
        }
        if (t->Period > 0) {
          // Period counts milliseconds, and × 10000 gives 100 ns units, measured from now rather
          // than from the old due time. Example: Period 250 puts the next due time 2,500,000 units
          // after now. The re-added timer is met again in this scan, but its new due time lies
          // after now, so it only counts toward earliest.
          t->DueTime = now + static_cast<LONGLONG>(t->Period) * 10000;
          __atomic_store_n(&t->Inserted, 1, __ATOMIC_SEQ_CST);
          g_timers.push_back(t);
        }
        // The exchange keeps a DPC that is already queued from being queued twice. Timer DPCs get
        // null system arguments.
        if (t->Dpc && !__atomic_exchange_n(&t->Dpc->Inserted, 1, __ATOMIC_SEQ_CST)) {
          t->Dpc->SystemArgument1 = nullptr;
          t->Dpc->SystemArgument2 = nullptr;
          g_dpcs.push_back(t->Dpc);
        }
        fired = true;
        continue;
      }
      earliest = std::min(earliest, t->DueTime);
      ++i;
    }
    // After anything fires, the loop goes back so the newly queued DPCs run before the thread
    // sleeps.
    if (fired) continue;
    // With no timers, the thread sleeps until notified by KeSetTimerEx, KeInsertQueueDpc or
    // StopTimerThread. Otherwise it wakes at the earliest due time converted to real time. An
    // early wake just rescans.
    if (earliest == INT64_MAX)
      g_timerCv.wait(lock);
    else
      g_timerCv.wait_until(lock, RealDeadline(earliest - now));
  }
}
}  // namespace

// Does nothing if the timer thread is already running.
void StartTimerThread() {
  std::lock_guard<std::mutex> lock(g_timerMutex);
  if (g_timerThread.joinable()) return;
  g_timerStop = false;
  g_timerThread = std::thread(TimerLoop);
}

// The loop drains queued DPCs before it sees the stop, so those DPCs run before the join.
// Afterwards, timers still armed are marked not inserted and dropped.
void StopTimerThread() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(g_timerMutex);
    g_timerStop = true;
    t = std::move(g_timerThread);
  }
  g_timerCv.notify_all();
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lock(g_timerMutex);
  for (PKTIMER t2 : g_timers) __atomic_store_n(&t2->Inserted, 0, __ATOMIC_SEQ_CST);
  g_timers.clear();
  g_dpcs.clear();
}

// Counts only queued or running DPCs; armed timers do not make the thread busy.
bool TimerThreadIdle() {
  std::lock_guard<std::mutex> lock(g_timerMutex);
  return g_dpcs.empty() && !g_dpcRunning;
}

// Tells whether an armed timer or queued DPC starts inside [p, p + size). Only each object's start
// address is tested. Used by ExFreePoolWithTag to catch a block freed while it still holds one.
bool BlockHoldsTimerOrDpc(const void* p, size_t size, std::string* what) {
  auto inside = [&](const void* q) {
    auto a = reinterpret_cast<uintptr_t>(q), b = reinterpret_cast<uintptr_t>(p);
    return a >= b && a < b + size;
  };
  std::lock_guard<std::mutex> lock(g_timerMutex);
  for (PKTIMER t : g_timers)
    if (inside(t)) {
      *what = "a set timer";
      return true;
    }
  for (PKDPC d : g_dpcs)
    if (inside(d)) {
      *what = "a queued DPC";
      return true;
    }
  return false;
}

// ---------------------------------------------------------------- pool

namespace {
// system marks blocks from AllocSystem. PoolOutstanding skips them, and ExFreePoolWithTag refuses
// to free them.
struct PoolBlock {
  ULONG tag;
  SIZE_T size;
  bool system;
};
std::mutex g_poolMutex;
std::unordered_map<void*, PoolBlock> g_pool;
constexpr ULONG kSystemTag = 0x7379734B;  // "Ksys"
}  // namespace

PVOID AllocSystem(SIZE_T size) {
  // Zero-filled. A zero-size request still asks for one byte, so it gets its own block to track.
  void* p = std::calloc(1, size ? size : 1);
  std::lock_guard<std::mutex> lock(g_poolMutex);
  g_pool[p] = PoolBlock{kSystemTag, size, true};
  return p;
}

void FreeSystem(PVOID p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(g_poolMutex);
    g_pool.erase(p);
  }
  std::free(p);
}

// Counts driver allocations still outstanding, keyed by tag text. Different tags whose text is the
// same, for example through '?' substitution, share one count.
std::map<std::string, size_t> PoolOutstanding() {
  std::map<std::string, size_t> out;
  std::lock_guard<std::mutex> lock(g_poolMutex);
  for (auto& [p, b] : g_pool)
    if (!b.system) ++out[TagText(b.tag)];
  return out;
}

// Frees every block, system blocks included. Any pointer still held to one of them dangles
// afterwards.
void ResetPool() {
  std::lock_guard<std::mutex> lock(g_poolMutex);
  for (auto& [p, b] : g_pool) std::free(p);
  g_pool.clear();
}

// ---------------------------------------------------------------- strings

std::u16string ToU16(std::string_view s) {
  // Widens each byte as it is, so multi-byte UTF-8 input becomes one char16_t per byte.
  std::u16string out;
  for (char c : s) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

// Encodes each 16-bit unit on its own as 1 to 3 bytes. Example: u'é' (0xE9) is below 0x800, so it
// gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
std::string ToUtf8(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Folds only ASCII A–Z; every other unit is left as it is.
std::u16string Lower(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

// Braced, lowercase hex, with Data4 split into two bytes and six.
std::u16string GuidText(const GUID& g) {
  char b[64];
  std::snprintf(b, sizeof b, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return ToU16(b);
}

// ---------------------------------------------------------------- registry

namespace {
std::mutex g_registryMutex;
// Key, then value name, then DWORD. Both levels are stored lowercased, so lookups ignore ASCII
// case. Only DWORD values exist here.
std::map<std::u16string, std::map<std::u16string, ULONG>> g_registry;
}  // namespace

void ResetRegistry() {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  g_registry.clear();
}
void RegistrySet(std::u16string_view key, std::u16string_view name, ULONG value) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  g_registry[Lower(key)][Lower(name)] = value;
}
void RegistryDelete(std::u16string_view key, std::u16string_view name) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  auto k = g_registry.find(Lower(key));
  if (k != g_registry.end()) k->second.erase(Lower(name));
}

// keyExists is reported apart from the value, so a missing key can be told from a missing value. A
// key stays present after RegistryDelete removes its last value.
bool RegistryGet(std::u16string_view key, std::u16string_view name, ULONG* value, bool* keyExists) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  auto k = g_registry.find(Lower(key));
  *keyExists = k != g_registry.end();
  if (!*keyExists) return false;
  auto v = k->second.find(Lower(name));
  if (v == k->second.end()) return false;
  *value = v->second;
  return true;
}

}  // namespace kvimpl

using namespace kvimpl;

// ---------------------------------------------------------------- IRQL

KIRQL KeGetCurrentIrql() { return t_irql; }
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  // Raising to the same level is allowed. After a report the IRQL still changes.
  if (NewIrql < t_irql) Report(kvsys::kRuleIrql, "KeRaiseIrql to a lower IRQL");
  *OldIrql = t_irql;
  t_irql = NewIrql;
}
VOID KeLowerIrql(KIRQL NewIrql) {
  // Lowering to the same level is allowed. After a report the IRQL still changes.
  if (NewIrql > t_irql) Report(kvsys::kRuleIrql, "KeLowerIrql to a higher IRQL");
  t_irql = NewIrql;
}

// ---------------------------------------------------------------- debug output

namespace {
std::mutex g_debugMutex;
// Every DbgPrint line, kept until ResetDebug.
std::vector<std::string> g_debugLines;
}  // namespace

namespace kvimpl {
void ResetDebug() {
  std::lock_guard<std::mutex> lock(g_debugMutex);
  g_debugLines.clear();
}
std::vector<std::string> DebugSnapshot() {
  std::lock_guard<std::mutex> lock(g_debugMutex);
  return g_debugLines;
}
}  // namespace kvimpl

// Output is formatted into 1024 bytes, and anything longer is cut. Echo to stderr is decided once,
// on the first call: the variable must be set, non-empty and not begin with '0'. The line is
// stored whether or not it is echoed.
ULONG DbgPrint(PCSTR Format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, Format);
  std::vsnprintf(buf, sizeof buf, Format, ap);
  va_end(ap);
  static const bool echo = [] {
    const char* e = std::getenv("KVOS_DEBUG_ECHO");
    return e && *e && *e != '0';
  }();
  if (echo) std::fprintf(stderr, "%s", buf);
  std::lock_guard<std::mutex> lock(g_debugMutex);
  g_debugLines.emplace_back(buf);
  return 0;
}

VOID KvAssertFailed(PCSTR Expression, PCSTR File, int Line) {
  // Reports under the rule "assertion", so without a hook this aborts.
  Report("assertion", std::string(Expression) + " at " + File + ":" + std::to_string(Line));
}

// ---------------------------------------------------------------- events and waits

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  std::lock_guard<std::mutex> lock(DispatcherMutex());
  Event->Header.Type = Type;
  __atomic_store_n(&Event->Header.SignalState, State ? 1 : 0, __ATOMIC_SEQ_CST);
}

// Returns the state read before signalling. The increment and wait arguments are ignored.
LONG KeSetEvent(PRKEVENT Event, LONG, BOOLEAN) {
  if (t_irql > DISPATCH_LEVEL) Report(kvsys::kRuleIrql, "KeSetEvent above DISPATCH_LEVEL");
  std::lock_guard<std::mutex> lock(DispatcherMutex());
  LONG prev = Event->Header.SignalState;
  SignalObject(&Event->Header);
  return prev;
}

VOID KeClearEvent(PRKEVENT Event) {
  std::lock_guard<std::mutex> lock(DispatcherMutex());
  __atomic_store_n(&Event->Header.SignalState, 0, __ATOMIC_SEQ_CST);
}

LONG KeResetEvent(PRKEVENT Event) {
  std::lock_guard<std::mutex> lock(DispatcherMutex());
  // Returns the state from just before it was cleared.
  return __atomic_exchange_n(&Event->Header.SignalState, 0, __ATOMIC_SEQ_CST);
}

LONG KeReadStateEvent(PRKEVENT Event) { return __atomic_load_n(&Event->Header.SignalState, __ATOMIC_SEQ_CST); }

// Negative means relative; zero or positive is an absolute system time, converted through
// KeQuerySystemTime. Example: -10000 gives 10000 units (1 ms); an absolute base+5000 at now =
// base+3000 gives 2000. A time already past gives a negative result, which RealDeadline clamps to
// zero.
static LONGLONG RelativeInterval(const LARGE_INTEGER* t) {
  if (t->QuadPart < 0) return -t->QuadPart;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return t->QuadPart - now.QuadPart;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
  // A zero timeout at DISPATCH_LEVEL is allowed, because it only polls.
  if (t_irql > DISPATCH_LEVEL || (t_irql == DISPATCH_LEVEL && (!Timeout || Timeout->QuadPart != 0)))
    Report(kvsys::kRuleIrql, "KeWaitForSingleObject with a wait at DISPATCH_LEVEL or above");
  if (!t_held.empty()) Report(kvsys::kRuleIrql, "KeWaitForSingleObject while holding a spin lock");
  auto* h = static_cast<DISPATCHER_HEADER*>(Object);
  // An injected timer failure: the time-out has run out already.
  const bool expired = Timeout && ShouldFail(Inject().timer);
  const uint32_t stuckMs = StuckAfterMs();
  std::unique_lock<std::mutex> lock(DispatcherMutex());
  auto ready = [h] { return __atomic_load_n(&h->SignalState, __ATOMIC_SEQ_CST) != 0; };
  bool ok;
  // Three paths. With no timeout and no stuck limit, it waits forever. With no timeout but a
  // limit, the program stops after that many milliseconds. With a timeout, it waits until the
  // deadline.
  if (!Timeout && stuckMs == 0) {
    DispatcherCv().wait(lock, ready);
    ok = true;
  } else if (!Timeout) {
    if (!DispatcherCv().wait_for(lock, std::chrono::milliseconds(stuckMs), ready)) {
      lock.unlock();
      StuckStop("a wait without limit for " + Hex(Object) + " was not satisfied within " + std::to_string(stuckMs) +
                " ms");
    }
    ok = true;
  } else {
    // On an injected expiry the deadline is now, but wait_until checks the predicate first, so an
    // object already signalled still gives success.
    ok = DispatcherCv().wait_until(
        lock, expired ? std::chrono::steady_clock::now() : RealDeadline(RelativeInterval(Timeout)), ready);
  }
  if (!ok) return STATUS_TIMEOUT;
  // Synchronisation events and timers are consumed by the wait they satisfy.
  if (h->Type == SynchronizationEvent) __atomic_store_n(&h->SignalState, 0, __ATOMIC_SEQ_CST);
  return STATUS_SUCCESS;
}

// Relative or absolute, like a wait timeout. A zero or past interval returns at once because
// RealDeadline clamps it.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
  if (t_irql > APC_LEVEL) Report(kvsys::kRuleIrql, "KeDelayExecutionThread above APC_LEVEL");
  std::this_thread::sleep_until(RealDeadline(RelativeInterval(Interval)));
  return STATUS_SUCCESS;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
  // Microseconds × 10 gives 100 ns layer units, so stalls scale with the clock rate too. Example:
  // 50 µs is 500 units, about 25 µs real at rate 2.
  std::this_thread::sleep_until(RealDeadline(static_cast<LONGLONG>(MicroSeconds) * 10));
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  // A null pointer is ignored.
  if (CurrentTime) CurrentTime->QuadPart = kSystemTimeBase + NowLayer();
}
// The tick count times KeQueryTimeIncrement gives the layer time back, rounded down.
VOID KeQueryTickCount(PLARGE_INTEGER TickCount) { TickCount->QuadPart = NowLayer() / 156250; }
ULONG KeQueryTimeIncrement() { return 156250; }
// Layer time since start, with no base added.
ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(NowLayer()); }

// ---------------------------------------------------------------- spin locks

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_SEQ_CST); }

// Spins with a yield between tries. Every 4096th failed try checks the stuck limit, measured from
// the first failed try. A limit of 0 spins without end.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  if (t_irql < DISPATCH_LEVEL) Report(kvsys::kRuleIrql, "spin lock acquired below DISPATCH_LEVEL");
  if (ThreadHolds(SpinLock)) Report(kvsys::kRuleLockOrder, "spin lock " + Hex(SpinLock) + " acquired twice by one thread");
  std::chrono::steady_clock::time_point since{};
  for (unsigned spins = 0;; ++spins) {
    KSPIN_LOCK expected = 0;
    // Acquire order pairs with the release store on unlock, so the new holder sees the previous
    // holder's writes.
    if (__atomic_compare_exchange_n(SpinLock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
    std::this_thread::yield();
    if (spins % 4096 == 0) {
      const uint32_t stuckMs = StuckAfterMs();
      auto now = std::chrono::steady_clock::now();
      if (spins == 0) since = now;
      if (stuckMs && now - since > std::chrono::milliseconds(stuckMs))
        StuckStop("spin lock " + Hex(SpinLock) + " was not released within " + std::to_string(stuckMs) + " ms");
    }
  }
  // A lock is recorded only after it has been taken.
  t_held.push_back(SpinLock);
}

// Locks must be released in reverse acquisition order. An out-of-order release is reported, but
// the lock is still dropped from the list. A lock this thread never held is reported, and its word
// is still cleared.
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  if (t_irql != DISPATCH_LEVEL) Report(kvsys::kRuleIrql, "spin lock " + Hex(SpinLock) + " released at an IRQL other than DISPATCH_LEVEL");
  auto it = std::find(t_held.begin(), t_held.end(), SpinLock);
  if (it == t_held.end()) {
    Report(kvsys::kRuleLockOrder, "spin lock " + Hex(SpinLock) + " released but not held by this thread");
  } else {
    if (it + 1 != t_held.end())
      Report(kvsys::kRuleLockOrder, "spin lock " + Hex(SpinLock) + " released before " + Hex(t_held.back()) +
                                        ", which was acquired after it");
    t_held.erase(it);
  }
  __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  if (t_irql > DISPATCH_LEVEL) Report(kvsys::kRuleIrql, "KeAcquireSpinLock above DISPATCH_LEVEL");
  *OldIrql = t_irql;
  t_irql = DISPATCH_LEVEL;
  KeAcquireSpinLockAtDpcLevel(SpinLock);
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  KeReleaseSpinLockFromDpcLevel(SpinLock);
  if (NewIrql > DISPATCH_LEVEL) Report(kvsys::kRuleIrql, "KeReleaseSpinLock to an IRQL above DISPATCH_LEVEL");
  // Lowering below DISPATCH_LEVEL while other spin locks are still held is reported.
  if (NewIrql < DISPATCH_LEVEL && !t_held.empty())
    Report(kvsys::kRuleLockOrder, "IRQL lowered to " + std::to_string(NewIrql) + " while spin lock " +
                                      Hex(t_held.back()) + " is still held");
  t_irql = NewIrql;
  // Back at PASSIVE_LEVEL, another thread gets a chance to run here.
  if (NewIrql == PASSIVE_LEVEL) Preempt();
}

// ---------------------------------------------------------------- timers and DPCs

VOID KeInitializeDpc(PKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
  // 0 means not queued. KeInsertQueueDpc and TimerLoop set it by atomic exchange, so a DPC is
  // queued at most once at a time.
  __atomic_store_n(&Dpc->Inserted, 0, __ATOMIC_SEQ_CST);
}

// If the DPC is already queued, returns FALSE and leaves its arguments unchanged.
BOOLEAN KeInsertQueueDpc(PKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  std::lock_guard<std::mutex> lock(g_timerMutex);
  if (__atomic_exchange_n(&Dpc->Inserted, 1, __ATOMIC_SEQ_CST)) return FALSE;
  Dpc->SystemArgument1 = SystemArgument1;
  Dpc->SystemArgument2 = SystemArgument2;
  g_dpcs.push_back(Dpc);
  g_timerCv.notify_all();
  return TRUE;
}

// Only a queued DPC can be removed; one whose routine is already running is not in the queue.
BOOLEAN KeRemoveQueueDpc(PKDPC Dpc) {
  std::lock_guard<std::mutex> lock(g_timerMutex);
  auto it = std::find(g_dpcs.begin(), g_dpcs.end(), Dpc);
  if (it == g_dpcs.end()) return FALSE;
  g_dpcs.erase(it);
  __atomic_store_n(&Dpc->Inserted, 0, __ATOMIC_SEQ_CST);
  return TRUE;
}

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  std::lock_guard<std::mutex> lock(g_timerMutex);
  // Notification timers stay signalled after a wait; synchronisation timers get the
  // SynchronizationEvent type, so the wait that sees them resets them.
  Timer->Header.Type = Type == NotificationTimer ? NotificationEvent : SynchronizationEvent;
  __atomic_store_n(&Timer->Header.SignalState, 0, __ATOMIC_SEQ_CST);
  Timer->DueTime = 0;
  Timer->Period = 0;
  Timer->Dpc = nullptr;
  __atomic_store_n(&Timer->Inserted, 0, __ATOMIC_SEQ_CST);
}
VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  // An injected failure makes the timer due at once. Example: DueTime -50000 gives interval 50000,
  // due 5 ms of layer time after now; a past absolute time is clamped to now.
  LONGLONG interval = ShouldFail(Inject().timer) ? 0 : RelativeInterval(&DueTime);
  std::lock_guard<std::mutex> lock(g_timerMutex);
  auto it = std::find(g_timers.begin(), g_timers.end(), Timer);
  bool was = it != g_timers.end();
  // A timer that is already armed is replaced, not duplicated, and the call returns TRUE.
  if (was) g_timers.erase(it);
  {
    // Lock order is timer mutex, then dispatcher mutex, the same order TimerLoop uses.
    std::lock_guard<std::mutex> d(DispatcherMutex());
    __atomic_store_n(&Timer->Header.SignalState, 0, __ATOMIC_SEQ_CST);
  }
  Timer->DueTime = NowLayer() + std::max<LONGLONG>(0, interval);
  Timer->Period = Period;
  Timer->Dpc = Dpc;
  __atomic_store_n(&Timer->Inserted, 1, __ATOMIC_SEQ_CST);
  g_timers.push_back(Timer);
  g_timerCv.notify_all();
  return was ? TRUE : FALSE;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

// Only removes a pending timer. Its signal state stays as it is, and a DPC it already queued stays
// queued.
BOOLEAN KeCancelTimer(PKTIMER Timer) {
  std::lock_guard<std::mutex> lock(g_timerMutex);
  auto it = std::find(g_timers.begin(), g_timers.end(), Timer);
  if (it == g_timers.end()) return FALSE;
  g_timers.erase(it);
  __atomic_store_n(&Timer->Inserted, 0, __ATOMIC_SEQ_CST);
  return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) { return __atomic_load_n(&Timer->Header.SignalState, __ATOMIC_SEQ_CST) != 0; }

// ---------------------------------------------------------------- pool

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  // Paged pool above APC_LEVEL is reported but still allocated.
  if ((PoolType == PagedPool || PoolType == PagedPoolCacheAligned) && t_irql > APC_LEVEL)
    Report(kvsys::kRuleIrql, "paged pool allocated at DISPATCH_LEVEL (tag " + TagText(Tag) + ")");
  // Injection is matched per tag, so a failure can target one tag.
  if (ShouldFail(Inject().pool, Tag)) return nullptr;
  // Fresh pool is not zeroed on the platform; fill it so code that relies on
  // zeroes shows up.
  void* p = std::malloc(NumberOfBytes ? NumberOfBytes : 1);
  // For a zero-size request, one byte is allocated and none are filled.
  std::memset(p, 0xCD, NumberOfBytes);
  std::lock_guard<std::mutex> lock(g_poolMutex);
  // The size is kept for the free-time check on timers and DPCs.
  g_pool[p] = PoolBlock{Tag, NumberOfBytes, false};
  return p;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 0x656E6F4E /* "None" */);
}

// A null pointer, an unknown block, a system block or a double free is reported, and nothing is
// freed. A tag of 0 skips the tag check. A tag mismatch, or a block still holding a timer or DPC,
// is reported but the block is still freed.
VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
  if (!P) {
    Report(kvsys::kRulePoolMisuse, "ExFreePool(NULL)");
    return;
  }
  SIZE_T size = 0;
  {
    std::lock_guard<std::mutex> lock(g_poolMutex);
    auto it = g_pool.find(P);
    if (it == g_pool.end() || it->second.system) {
      Report(kvsys::kRulePoolMisuse, "free of " + Hex(P) + ", which is not a pool allocation (or freed twice)");
      return;
    }
    if (Tag != 0 && it->second.tag != Tag)
      Report(kvsys::kRulePoolMisuse, "ExFreePoolWithTag with tag " + TagText(Tag) + " on a block tagged " +
                                         TagText(it->second.tag));
    size = it->second.size;
    g_pool.erase(it);
  }
  // The check runs after the pool mutex is released, because BlockHoldsTimerOrDpc takes the timer
  // mutex.
  std::string what;
  if (BlockHoldsTimerOrDpc(P, size, &what))
    Report(kvsys::kRulePoolMisuse, "pool block " + Hex(P) + " freed while it holds " + what);
  std::free(P);
}

VOID ExFreePool(PVOID P) { ExFreePoolWithTag(P, 0); }

// ---------------------------------------------------------------- strings

VOID RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source) {
  // Counts 16-bit units up to the terminator. Length is in bytes without the terminator;
  // MaximumLength includes it. Example: "ab" gives Length 4 and MaximumLength 6. A null source
  // gives a null buffer with 0 and 0.
  size_t n = 0;
  if (Source)
    while (Source[n]) ++n;
  Destination->Buffer = const_cast<PWSTR>(Source);
  Destination->Length = static_cast<USHORT>(n * 2);
  Destination->MaximumLength = static_cast<USHORT>(Source ? n * 2 + 2 : 0);
}

VOID RtlInitAnsiString(PANSI_STRING Destination, PCSTR Source) {
  // Example: "abc" gives Length 3 and MaximumLength 4. A null source gives 0 and 0.
  size_t n = Source ? std::strlen(Source) : 0;
  Destination->Buffer = const_cast<PCHAR>(Source);
  Destination->Length = static_cast<USHORT>(n);
  Destination->MaximumLength = static_cast<USHORT>(Source ? n + 1 : 0);
}

// Copies the smaller of the two lengths in bytes, rounded down to even, and writes a terminator
// only if room is left. Example: MaximumLength 7 and Length 10 give 6 bytes and no terminator,
// since 8 > 7. A null source only sets Length 0.
VOID RtlCopyUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  if (!Source || !Source->Buffer) {
    Destination->Length = 0;
    return;
  }
  USHORT n = std::min(Destination->MaximumLength, Source->Length);
  n &= static_cast<USHORT>(~1u);
  std::memcpy(Destination->Buffer, Source->Buffer, n);
  Destination->Length = n;
  if (n + 2 <= Destination->MaximumLength) Destination->Buffer[n / 2] = 0;
}

// Non-ASCII units become '?'. With Allocate, it allocates chars + 1 bytes of tagged pool, freed by
// RtlFreeAnsiString. Otherwise one byte is kept for the terminator. Example: 5 chars into
// MaximumLength 4 copies 3 and returns STATUS_BUFFER_OVERFLOW with Length 3.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING Destination, PCUNICODE_STRING Source, BOOLEAN Allocate) {
  size_t chars = Source->Length / 2;
  if (chars > 0xFFFE) return STATUS_INVALID_PARAMETER;
  size_t room;
  if (Allocate) {
    Destination->Buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, chars + 1, 0x67727453 /* "Strg" */));
    if (!Destination->Buffer) return STATUS_NO_MEMORY;
    Destination->MaximumLength = static_cast<USHORT>(chars + 1);
    room = chars;
  } else {
    room = Destination->MaximumLength ? Destination->MaximumLength - 1u : 0u;
    if (Destination->MaximumLength == 0) {
      Destination->Length = 0;
      return chars ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }
  }
  size_t n = std::min(chars, room);
  for (size_t i = 0; i < n; ++i) {
    WCHAR c = Source->Buffer[i];
    Destination->Buffer[i] = c < 0x80 ? static_cast<char>(c) : '?';
  }
  Destination->Buffer[n] = 0;
  Destination->Length = static_cast<USHORT>(n);
  return n < chars ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// The buffer goes back through ExFreePool, so it must be pool. The fields are zeroed, so a second
// call frees nothing.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString->Buffer) ExFreePool(UnicodeString->Buffer);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString) {
  if (AnsiString->Buffer) ExFreePool(AnsiString->Buffer);
  AnsiString->Buffer = nullptr;
  AnsiString->Length = AnsiString->MaximumLength = 0;
}

// ---------------------------------------------------------------- registry

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID) {
  // Only absolute paths are accepted, with or without the optional flag. The table ends at the
  // first entry with neither a routine nor a name. An entry without a name never looks anything
  // up, so keyExists stays false and the query fails unless RTL_REGISTRY_OPTIONAL is set.
  if (t_irql != PASSIVE_LEVEL) Report(kvsys::kRuleIrql, "RtlQueryRegistryValues above PASSIVE_LEVEL");
  if ((RelativeTo & ~RTL_REGISTRY_OPTIONAL) != RTL_REGISTRY_ABSOLUTE || !Path) return STATUS_INVALID_PARAMETER;
  std::u16string key(Path);
  for (PRTL_QUERY_REGISTRY_TABLE e = QueryTable; e->QueryRoutine || e->Name; ++e) {
    ULONG value = 0;
    bool keyExists = false;
    bool found = e->Name && RegistryGet(key, e->Name, &value, &keyExists);
    // The key is checked again for every entry, so a missing key fails the query at the first
    // entry unless the optional flag is set.
    if (!keyExists && !(RelativeTo & RTL_REGISTRY_OPTIONAL)) return STATUS_OBJECT_NAME_NOT_FOUND;
    PVOID data = &value;
    ULONG type = REG_DWORD, length = 4;
    if (!found) {
      // For a missing value: REQUIRED fails the query, a REG_NONE default skips the entry, and any
      // other default is passed on instead.
      if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
      if (e->DefaultType == REG_NONE) continue;
      type = e->DefaultType;
      data = e->DefaultData;
      length = e->DefaultLength ? e->DefaultLength : 4;
    }
    // DIRECT copies exactly 4 bytes, and only for DWORD data. Otherwise the routine is called, and
    // a failing routine stops the walk and returns its status.
    if (e->Flags & RTL_QUERY_REGISTRY_DIRECT) {
      if (type == REG_DWORD && e->EntryContext && data) std::memcpy(e->EntryContext, data, 4);
    } else if (e->QueryRoutine) {
      NTSTATUS s = e->QueryRoutine(e->Name, type, data, length, Context, e->EntryContext);
      if (!NT_SUCCESS(s)) return s;
    }
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- harness parts kept here

namespace kvsys {

// Setting an empty hook brings back abort-on-violation.
void SetViolationHook(ViolationHook hook) {
  std::lock_guard<std::mutex> lock(g_verifierMutex);
  g_hook = std::move(hook);
}
std::vector<Violation> Violations() {
  std::lock_guard<std::mutex> lock(g_verifierMutex);
  return g_violations;
}
void ClearViolations() {
  std::lock_guard<std::mutex> lock(g_verifierMutex);
  g_violations.clear();
}
// One line per violation, as "rule: detail".
std::string ViolationReport() {
  std::ostringstream os;
  for (auto& v : Violations()) os << v.rule << ": " << v.detail << "\n";
  return os.str();
}
void SetVerifierEnabled(bool on) { g_verifierOn.store(on); }

// Reverses NowLayer's scaling. Example: 10000 units at rate 4 is 10000 × 100 / 4 = 250,000 ns
// real.
std::chrono::nanoseconds LayerToReal(ULONGLONG hundredNs) {
  double ns = static_cast<double>(hundredNs) * 100.0 / g_clockRate.load();
  return std::chrono::nanoseconds(static_cast<long long>(ns));
}

// Sets the acting device for this scope and restores the previous one on exit.
ScopedActingDevice::ScopedActingDevice(PDEVICE_OBJECT device) : previous_(t_acting) { t_acting = device; }
ScopedActingDevice::~ScopedActingDevice() { t_acting = previous_; }

std::vector<std::string> DebugLines() { return kvimpl::DebugSnapshot(); }
void ClearDebugLines() { kvimpl::ResetDebug(); }
// One trailing newline is ignored on each side, so "x\n" matches "x". Otherwise the whole line
// must be equal.
static bool SameLine(const std::string& line, std::string_view text) {
  std::string_view l(line);
  if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return l == text;
}
bool HasDebugLine(std::string_view text) { return CountDebugLines(text) > 0; }
size_t CountDebugLines(std::string_view text) {
  size_t n = 0;
  for (auto& l : kvimpl::DebugSnapshot())
    if (SameLine(l, text)) ++n;
  return n;
}

// Each counted setter replaces the kind's skip, count and tag.
void InjectPoolFailure(ULONG tag, unsigned skip, unsigned count) {
  std::lock_guard<std::mutex> lock(InjectMutex());
  Inject().pool = {skip, count, tag};
}
void InjectMapFailure(unsigned skip, unsigned count) {
  std::lock_guard<std::mutex> lock(InjectMutex());
  Inject().map = {skip, count, 0};
}
void InjectIrpAllocationFailure(unsigned skip, unsigned count) {
  std::lock_guard<std::mutex> lock(InjectMutex());
  Inject().irp = {skip, count, 0};
}
void InjectMdlAllocationFailure(unsigned skip, unsigned count) {
  std::lock_guard<std::mutex> lock(InjectMutex());
  Inject().mdl = {skip, count, 0};
}
void InjectWorkItemFailure(unsigned skip, unsigned count) {
  std::lock_guard<std::mutex> lock(InjectMutex());
  Inject().workItem = {skip, count, 0};
}
void InjectCreateDeviceFailure(NTSTATUS status) {
  std::lock_guard<std::mutex> lock(InjectMutex());
  Inject().createDevice = status;
}
void InjectAttachFailure() {
  std::lock_guard<std::mutex> lock(InjectMutex());
  Inject().attach = true;
}
void InjectInterfaceRegistrationFailure(NTSTATUS status) {
  std::lock_guard<std::mutex> lock(InjectMutex());
  Inject().interfaceRegistration = status;
}
void InjectWmiRegistrationFailure(NTSTATUS status) {
  std::lock_guard<std::mutex> lock(InjectMutex());
  Inject().wmiRegistration = status;
}
// Stored per thread, so it affects only the calling thread.
void SetThreadPreemptUs(uint32_t us) { kvimpl::t_preemptUs = us; }

void InjectTimerFailure(unsigned skip, unsigned count) {
  std::lock_guard<std::mutex> lock(InjectMutex());
  // Unlike the other counted setters here, this one keeps the timer's random rate.
  Inject().timer = {skip, count, 0, Inject().timer.permille};
}
// Reseeding makes the random failures repeat for the same seed, provided ShouldFail is called in
// the same order. Counted settings are untouched.
void InjectRandomFailures(uint64_t seed, const FailureRates& rates) {
  std::lock_guard<std::mutex> lock(InjectMutex());
  g_injectRng.seed(seed);
  Inject().pool.permille = rates.pool;
  Inject().irp.permille = rates.irp;
  Inject().mdl.permille = rates.mdl;
  Inject().map.permille = rates.map;
  Inject().workItem.permille = rates.workItem;
  Inject().timer.permille = rates.timer;
}
unsigned InjectedFailures() {
  std::lock_guard<std::mutex> lock(InjectMutex());
  return g_injected;
}

// Returns the macro's own name for each listed status and null for every other one.
const char* StatusName(NTSTATUS status) {
  switch (status) {
#define KV_NAME(s) \
  case s:          \
    return #s;
    KV_NAME(STATUS_SUCCESS)
    KV_NAME(STATUS_ALERTED)
    KV_NAME(STATUS_TIMEOUT)
    KV_NAME(STATUS_PENDING)
    KV_NAME(STATUS_OBJECT_NAME_EXISTS)
    KV_NAME(STATUS_BUFFER_OVERFLOW)
    KV_NAME(STATUS_DEVICE_BUSY)
    KV_NAME(STATUS_UNSUCCESSFUL)
    KV_NAME(STATUS_NOT_IMPLEMENTED)
    KV_NAME(STATUS_INFO_LENGTH_MISMATCH)
    KV_NAME(STATUS_INVALID_PARAMETER)
    KV_NAME(STATUS_NO_SUCH_DEVICE)
    KV_NAME(STATUS_INVALID_DEVICE_REQUEST)
    KV_NAME(STATUS_MORE_PROCESSING_REQUIRED)
    KV_NAME(STATUS_NO_MEMORY)
    KV_NAME(STATUS_BUFFER_TOO_SMALL)
    KV_NAME(STATUS_OBJECT_NAME_NOT_FOUND)
    KV_NAME(STATUS_DELETE_PENDING)
    KV_NAME(STATUS_INSUFFICIENT_RESOURCES)
    KV_NAME(STATUS_DEVICE_NOT_CONNECTED)
    KV_NAME(STATUS_IO_TIMEOUT)
    KV_NAME(STATUS_NOT_SUPPORTED)
    KV_NAME(STATUS_TOO_MANY_OPENED_FILES)
    KV_NAME(STATUS_CANCELLED)
    KV_NAME(STATUS_INVALID_DEVICE_STATE)
    KV_NAME(STATUS_WMI_GUID_NOT_FOUND)
    KV_NAME(STATUS_WMI_INSTANCE_NOT_FOUND)
    KV_NAME(STATUS_WMI_ITEMID_NOT_FOUND)
    KV_NAME(STATUS_WMI_READ_ONLY)
    KV_NAME(STATUS_WMI_SET_FAILURE)
    KV_NAME(STATUS_DEVICE_REMOVED)
    KV_NAME(STATUS_POWER_STATE_INVALID)
#undef KV_NAME
    default:
      return nullptr;
  }
}

std::map<std::string, size_t> OutstandingPoolByTag() { return kvimpl::PoolOutstanding(); }

// Key and name are stored lowercased, so later lookups ignore ASCII case.
void RegistrySetDword(std::u16string_view key, std::u16string_view name, ULONG value) {
  kvimpl::RegistrySet(key, name, value);
}
void RegistryDeleteValue(std::u16string_view key, std::u16string_view name) { kvimpl::RegistryDelete(key, name); }

}  // namespace kvsys
