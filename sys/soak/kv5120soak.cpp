// kv5120-soak: randomized schedules of opens, reads, writes, every control
// code, the firmware load, WMI queries and sets, time-outs, cancels, power
// changes, stops, surprise removals and removes on several threads, with the
// verifier on. Unless told otherwise it also injects failures at random
// points (pool, requests, descriptor lists and their mapping, work items,
// timers) and lets the bus complete requests at once, refuse them or fail
// them later. Reports how many schedules ran and how many rules were broken
// (double completions, leaks, stuck requests).
#include <kv5120/kv5120ioctl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvos/system.h"
#include "kvos/usb.h"
#include "usbsim/usbsim.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

constexpr GUID kKv5120Interface = {0x4c9e98d5, 0x9665, 0x4aba, {0x81, 0xa1, 0xbd, 0x6f, 0x3c, 0xc8, 0x13, 0xf3}};
constexpr GUID kWmiBlock = {0xbba21300, 0x6dd3, 0x11d2, {0xb8, 0x44, 0x00, 0xc0, 0x4f, 0xad, 0x51, 0x71}};
constexpr GUID kOtherBlock = {0x12345678, 0x1, 0x2, {0, 0, 0, 0, 0, 0, 0, 1}};

// Real milliseconds a schedule's request may take before it counts as stuck.
constexpr uint32_t kStuckMs = 20000;

struct Tally {
  std::mutex mutex;
  std::map<std::string, unsigned> byRule;
  unsigned total = 0;
  std::vector<std::string> first;  // the first few reports, for the reader
  // What the schedules did, to show they covered it.
  std::map<std::string, unsigned long long> done;

  void Count(const std::string& what, unsigned long long n = 1) {
    std::lock_guard<std::mutex> lock(mutex);
    done[what] += n;
  }

  void Add(const std::string& rule, const std::string& detail, uint64_t schedule) {
    std::lock_guard<std::mutex> lock(mutex);
    ++byRule[rule];
    ++total;
    if (first.size() < 10) first.push_back("schedule " + std::to_string(schedule) + ": " + rule + ": " + detail);
  }
};

// Control codes the workers pick from, with buffer sizes around their limits.
const ULONG kCodes[] = {
    IOCTL_KV5120_GET_CONFIG_DESCRIPTOR, IOCTL_KV5120_GET_PORT_STATUS,  IOCTL_KV5120_RESET_PIPE,
    IOCTL_KV5120_READ_PIPE0,            IOCTL_KV5120_WRITE_PIPE1,      IOCTL_KV5120_GET_PRODUCT_NAME,
    IOCTL_KV5120_VENDOR_D2_WRITE,       IOCTL_KV5120_READ_PIPE4_10,    IOCTL_KV5120_VENDOR_D5_READ_16,
    IOCTL_KV5120_WRITE_PIPE3,           IOCTL_KV5120_VENDOR_D6,        IOCTL_KV5120_EXCHANGE_16,
    IOCTL_KV5120_GET_VENDOR_FLAG,       IOCTL_KV5120_VENDOR_D3,        IOCTL_KV5120_GET_VERSION,
    IOCTL_KV5120_VENDOR_DB_ASYNC,       IOCTL_KV5120_VENDOR_DC_READ,   IOCTL_KV5120_ASYNC_REPLY_10,
    IOCTL_KV5120_SET_VENDOR_FLAG,       IOCTL_KV5120_VENDOR_E0_READ,   IOCTL_KV5120_VENDOR_DE_WRITE,
    IOCTL_KV5120_VENDOR_DE_READ,        IOCTL_KV5120_VENDOR_E1_READ,   IOCTL_KV5120_CLAIM,
    IOCTL_KV5120_VENDOR_E2,             IOCTL_KV5120_VENDOR_E3,        IOCTL_KV5120_VENDOR_E4,
    IOCTL_KV5120_VENDOR_E5,             IOCTL_KV5120_VENDOR_D4_READ_32, IOCTL_KV5120_ASYNC_REPLY_32,
    IOCTL_KV5120_VENDOR_DD_WRITE,       IOCTL_KV5120_VENDOR_DF_READ,   IOCTL_KV5120_READ_PIPE4_512,
    IOCTL_KV5120_SET_TIMEOUT,           IOCTL_KV5120_LOAD_FIRMWARE,    0x220054,
    0x220058,                           0x220094,
};

class Schedule {
 public:
  Schedule(uint64_t number, uint64_t seed, unsigned threads, bool failures, Tally* tally)
      : number_(number), rng_(seed), threads_(threads), failures_(failures), tally_(tally) {}

  void Run() {
    kvsys::SystemConfig config;
    // Layer time runs a thousand times faster than real time.
    config.clockRate = 1000;  // the 10 s read time-out takes 10 ms
    // In one schedule in four, threads are held up for 0 to 99 microseconds at lock releases.
    if (Pick(4) == 0) config.preemptUs = Pick(100);  // threads dawdle at lock releases
    kvsys::Reset(config);
    // The hook captures this schedule. It is cleared on both ways out of Run, so it is never left
    // pointing at a schedule that has ended.
    kvsys::SetViolationHook([this](const kvsys::Violation& v) { tally_->Add(v.rule, v.detail, number_); });
    // In one schedule in four, the registry value KvIdleEnable is set to 1 under the driver's
    // parameters before the driver is loaded.
    if (Pick(4) == 0) kvsys::RegistrySetDword(kvsys::kKv5120Parameters, u"KvIdleEnable", 1);
    // Three schedules in four fail things at random, at their own rates.
    const bool inject = failures_ && Pick(4) != 0;
    if (inject) {
      kvsys::FailureRates rates;
      // Rates are drawn anew for each schedule and can be 0, which turns that class of failure
      // off. Work items and timers are drawn from the wider range 0 to 59.
      rates.pool = Pick(12);
      rates.irp = Pick(12);
      rates.mdl = Pick(12);
      rates.map = Pick(12);
      rates.workItem = Pick(60);
      rates.timer = Pick(60);
      // Seeding the injection from rng_ ties which failures occur to the schedule's seed.
      kvsys::InjectRandomFailures(rng_(), rates);
    }

    usbsim::DeviceOptions options;
    options.remoteWake = Pick(2) == 0;
    options.seed = static_cast<uint32_t>(rng_());
    options.minDelayUs = 10;
    // Bus delays range from 10 microseconds up to at most 2009 microseconds of layer time.
    options.maxDelayUs = 10 + Pick(2000);
    // In one schedule in three, blocks still held after the device vanishes end up to 19999 layer
    // microseconds later.
    if (Pick(3) == 0) options.goneDelayUs = Pick(20000);
    NTSTATUS status;
    PDRIVER_OBJECT driver = kvsys::LoadDriver(DriverEntry, u"KV5120", &status);
    // A failed load is accepted only when injection is on, the status is insufficient resources
    // and at least one failure was actually injected. Anything else is a rule break.
    if (!driver) {
      // Only an injected failure may stop the load.
      if (!(inject && status == STATUS_INSUFFICIENT_RESOURCES && kvsys::InjectedFailures() > 0))
        tally_->Add("load failed", std::to_string(status), number_);
      // The layer is shut down and the hook cleared even here, so the next schedule starts from a
      // reset layer.
      kvsys::Shutdown();
      kvsys::SetViolationHook(nullptr);
      return;
    }
    dev_ = usbsim::CreateDevice(options);
    // Random completion is used only with failures on, in three schedules in four. Per thousand
    // requests, up to 399 end at once, and up to 39 are refused at once or failed later.
    if (failures_ && Pick(4) != 0)
      usbsim::SetRandomCompletion(dev_, {static_cast<uint32_t>(rng_()), Pick(400), Pick(40), Pick(40)});
    // The node goes through add, capabilities and start. A failed start is tolerated because
    // injection can cause it; only successful starts are counted.
    node_ = kvsys::CreateDevNode(usbsim::Pdo(dev_));
    kvsys::PnpAddDevice(node_, driver);
    DEVICE_CAPABILITIES caps{};
    kvsys::PnpQueryCapabilities(node_, &caps);
    if (NT_SUCCESS(kvsys::PnpStart(node_))) tally_->Count("devices started");

    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads_; ++t) {
      // Each worker seed is drawn from rng_ before its thread starts, so worker seeds follow from
      // the schedule seed even though the threads' timing does not.
      uint64_t seed = rng_();
      workers.emplace_back([this, seed] { Worker(seed); });
    }
    // Control runs on this thread while the workers run. The join waits until every worker has
    // settled or reported each of its requests.
    Control();
    for (auto& w : workers) w.join();

    // Control may already have removed the node. Otherwise, one schedule in three ends with a
    // surprise removal.
    if (kvsys::GetPnpState(node_) != kvsys::PnpState::Removed && Pick(3) == 0) {
      usbsim::Vanish(dev_);
      kvsys::PnpSurpriseRemoval(node_);
    }
    // The node reaches the removed state whatever state it was in; a failure here counts as a rule
    // break.
    NTSTATUS removed = kvsys::PnpRemoveFromAnyState(node_);
    if (!NT_SUCCESS(removed)) tally_->Add("remove failed", std::to_string(removed), number_);
    // Counters are read before DestroyDevice. The device is destroyed only after the node's remove
    // and before the driver unloads.
    const usbsim::Counters counters = usbsim::GetCounters(dev_);
    tally_->Count("bus: requests", counters.urbs);
    tally_->Count("bus: ended at once", counters.completedAtOnce);
    tally_->Count("bus: failed as chosen", counters.failedByPlan);
    usbsim::DestroyDevice(dev_);
    kvsys::UnloadDriver(driver);
    tally_->Count("failures injected", kvsys::InjectedFailures());
    kvsys::Shutdown();
    kvsys::SetViolationHook(nullptr);
  }

 private:
  // Returns a value from 0 to n - 1; n must not be 0. rng_ is used under rngMutex_.
  unsigned Pick(unsigned n) {
    std::lock_guard<std::mutex> lock(rngMutex_);
    return static_cast<unsigned>(rng_() % n);
  }

  void Stuck(const char* what) { tally_->Add(kvsys::kRuleStuckRequest, what, number_); }

  // Waits a little, cancels, then insists on the end within kStuckMs.
  void Settle(kvsys::AsyncIo* io, std::mt19937_64& rng, const char* what) {
    // The first wait is only 0 to 2 ms of real time, so most requests are cancelled while still in
    // flight. This exercises the driver's cancel paths.
    if (!kvsys::Wait(io, static_cast<uint32_t>(rng() % 3))) {
      kvsys::Cancel(io);
      if (!kvsys::Wait(io, kStuckMs)) {
        Stuck(what);
        return;  // left in flight: the schedule's end reports what remains
      }
    }
    // Finish is reached only for a request that ended; a stuck one is never finished.
    kvsys::Finish(io);
  }

  // Each worker runs 6 to 17 operations on its own generator. Choices 3 to 5 of the six all send
  // control codes, so half the operations are control codes. The 600000-byte buffer covers the
  // largest length used, 524289.
  void Worker(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<kvsys::Handle*> handles;
    std::vector<UCHAR> buffer(600000);
    const unsigned ops = 6 + static_cast<unsigned>(rng() % 12);
    for (unsigned i = 0; i < ops; ++i) {
      if (handles.empty() || rng() % 6 == 0) {
        kvsys::Handle* h = nullptr;
        if (NT_SUCCESS(kvsys::OpenByInterface(kKv5120Interface, &h))) handles.push_back(h);
        // An open can fail, for instance through injection or a stopped or removed device. The
        // operation is then skipped but still counts toward ops.
        if (handles.empty()) {
          std::this_thread::yield();
          continue;
        }
      }
      kvsys::Handle* h = handles[rng() % handles.size()];
      switch (rng() % 6) {
        case 0: {
          // Read lengths sit around the 512-byte packet size and around 524288.
          static const ULONG lengths[] = {0, 1, 64, 511, 512, 513, 4096, 524288, 524289};
          ULONG len = lengths[rng() % 9];
          Settle(kvsys::StartRead(h, buffer.data(), len), rng, "read");
          tally_->Count("reads");
          break;
        }
        case 1: {
          static const ULONG lengths[] = {0, 1, 300, 512, 1300, 5000, 524289};
          ULONG len = lengths[rng() % 7];
          Settle(kvsys::StartWrite(h, buffer.data(), len), rng, "write");
          tally_->Count("writes");
          break;
        }
        case 2:
          Wmi(rng, buffer);
          tally_->Count("WMI queries and sets");
          break;
        default: {
          ULONG code = kCodes[rng() % (sizeof kCodes / sizeof kCodes[0])];
          // The firmware load is 799 requests: now and then only.
          if (code == IOCTL_KV5120_LOAD_FIRMWARE && rng() % 8 != 0) code = IOCTL_KV5120_VENDOR_E3;
          static const ULONG sizes[] = {0, 1, 2, 3, 4, 9, 10, 16, 32, 64, 256, 257, 511, 512, 513};
          // Input and output sizes are drawn independently from the same list of sizes near the
          // limits.
          ULONG in = sizes[rng() % 15], out = sizes[rng() % 15];
          if (code == IOCTL_KV5120_SET_TIMEOUT) {
            in = 4;
            ULONG ms = 1 + static_cast<ULONG>(rng() % 20000);  // never 0: nothing would end the wait
            std::memcpy(buffer.data(), &ms, 4);
          } else {
            for (ULONG k = 0; k < in; ++k) buffer[k] = static_cast<UCHAR>(rng());
          }
          // The input is copied into a vector of exactly in bytes. The output holds out + 1 bytes,
          // so even for out = 0 its data pointer refers to a real byte.
          std::vector<UCHAR> input(buffer.begin(), buffer.begin() + in);
          std::vector<UCHAR> output(out + 1);
          Settle(kvsys::StartDeviceIoControl(h, code, input.data(), in, output.data(), out), rng, "control code");
          char name[32];
          // For example, 0x220054 becomes the key "code 0x220054"; main gathers every key that
          // starts with "code ".
          std::snprintf(name, sizeof name, "code 0x%06X", static_cast<unsigned>(code));
          tally_->Count(name);
          break;
        }
      }
      // In one operation in four, when more than one handle is open, a random handle is closed. A
      // worker therefore always keeps at least one handle until its end.
      if (handles.size() > 1 && rng() % 4 == 0) {
        size_t k = rng() % handles.size();
        kvsys::Close(handles[k]);
        handles.erase(handles.begin() + static_cast<long>(k));
      }
    }
    // Handles still open at the end are closed here, after every request on them has been settled.
    for (kvsys::Handle* h : handles) kvsys::Close(h);
  }

  // A WMI query or set of any size, now and then for a block the driver does not have.
  void Wmi(std::mt19937_64& rng, std::vector<UCHAR>& buffer) {
    // The other block is chosen one time in eight.
    const GUID& block = rng() % 8 == 0 ? kOtherBlock : kWmiBlock;
    // The payload is 0 to 39 random bytes.
    ULONG size = static_cast<ULONG>(rng() % 40);
    ULONG bytes = 0;
    for (ULONG k = 0; k < size; ++k) buffer[k] = static_cast<UCHAR>(rng());
    switch (rng() % 3) {
      case 0:
        kvsys::WmiQuerySingleInstance(node_, block, buffer.data(), size, &bytes);
        // bytes starts at 0. A result of 0 or 26 is accepted; any other count is recorded as a
        // rule break.
        if (bytes != 0 && bytes != 26) tally_->Add("WMI instance size", std::to_string(bytes), number_);
        break;
      case 1:
        kvsys::WmiChangeSingleInstance(node_, block, buffer.data(), size);
        break;
      default:
        // The item id is 0, 1 or 2.
        kvsys::WmiChangeSingleItem(node_, block, static_cast<ULONG>(rng() % 3), buffer.data(), size);
        break;
    }
  }

  // Plug and Play, power and the device's misbehaviour while the workers run.
  void Control() {
    // Control makes 0 to 4 events, each after a real sleep of up to 3 ms.
    const unsigned events = Pick(5);
    for (unsigned e = 0; e < events; ++e) {
      std::this_thread::sleep_for(std::chrono::microseconds(Pick(3000)));
      switch (Pick(9)) {
        case 0:
          // A stop follows only a successful query. Half the time it is cancelled; otherwise the
          // device is stopped and started again.
          if (kvsys::PnpQueryStop(node_) == STATUS_SUCCESS) {
            if (Pick(2)) {
              kvsys::PnpCancelStop(node_);
            } else {
              kvsys::PnpStop(node_);
              kvsys::PnpStart(node_);
            }
          }
          break;
        case 1:
          // A successful query-remove is always cancelled, so the device stays.
          if (kvsys::PnpQueryRemove(node_) == STATUS_SUCCESS) kvsys::PnpCancelRemove(node_);
          break;
        case 2:
        case 3: {
          static const SYSTEM_POWER_STATE sleeps[] = {PowerSystemSleeping1, PowerSystemSleeping3,
                                                      PowerSystemHibernate};
          // A sleep state is entered only if the query allows it. A wake may be signalled, and the
          // system always returns to working.
          SYSTEM_POWER_STATE s = sleeps[Pick(3)];
          if (NT_SUCCESS(kvsys::PoQuerySystemPower(node_, s))) kvsys::PoSetSystemPower(node_, s);
          if (Pick(2)) usbsim::SignalWake(dev_);
          kvsys::PoSetSystemPower(node_, PowerSystemWorking);
          break;
        }
        case 4:
          // The stall goes on pipe 0 to 4; pipe 5 is never chosen.
          usbsim::StallNext(dev_, static_cast<int>(Pick(5)));
          break;
        case 5: {
          // Pipe 0's silence ends with the read time-out; the other pipes stay answering.
          static const usbsim::PipeMode modes[] = {usbsim::PipeMode::Silent, usbsim::PipeMode::ShortPacket,
                                                   usbsim::PipeMode::Loopback};
          // The short length is 1 to 600 bytes.
          usbsim::SetPipeMode(dev_, 0, modes[Pick(3)], 1 + Pick(600));
          break;
        }
        case 6:
          // One of pipes 1 to 3 is set to stall or sink.
          usbsim::SetPipeMode(dev_, static_cast<int>(1 + Pick(3)),
                              Pick(2) ? usbsim::PipeMode::Stall : usbsim::PipeMode::Sink);
          break;
        case 7: {
          DEVICE_CAPABILITIES caps{};
          kvsys::PnpQueryCapabilities(node_, &caps);
          break;
        }
        case 8:
          // In one pick in three of this case, the device vanishes and is surprise-removed, and
          // possibly removed. Control then returns, so no later event targets the departed node.
          if (Pick(3) == 0) {
            usbsim::Vanish(dev_);
            kvsys::PnpSurpriseRemoval(node_);
            if (Pick(2)) kvsys::PnpRemove(node_);
            return;
          }
          break;
      }
    }
  }

  uint64_t number_;
  std::mt19937_64 rng_;
  std::mutex rngMutex_;
  unsigned threads_;
  bool failures_;
  Tally* tally_;
  // dev_ and node_ are set in Run before the workers start, and Control and Wmi read them from
  // other threads.
  usbsim::Device* dev_ = nullptr;
  kvsys::DevNode* node_ = nullptr;
};

// Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal. The whole string must be consumed
// and must not be empty, so "12x" and "" both fail.
bool ParseCount(const char* text, unsigned long long* value) {
  char* end = nullptr;
  *value = std::strtoull(text, &end, 0);
  return end && *end == 0 && end != text;
}

}  // namespace

int main(int argc, char** argv) {
  // only = ~0 means run every schedule.
  unsigned long long schedules = 10000, seed = 1, threads = 4, only = ~0ULL;
  bool failures = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-failures") {
      failures = false;
      continue;
    }
    unsigned long long* target = a == "--schedules" ? &schedules : a == "--seed" ? &seed : a == "--threads" ? &threads : a == "--only" ? &only : nullptr;
    // Usage is printed and the program exits with 2 for an unknown option, a missing or bad value,
    // or a thread count outside 1 to 64.
    if (!target || i + 1 >= argc || !ParseCount(argv[i + 1], target) || (target == &threads && (threads < 1 || threads > 64))) {
      std::fprintf(stderr,
                   "usage: kv5120-soak [--schedules N] [--seed S] [--threads T] [--only SCHEDULE] [--no-failures]\n");
      return 2;
    }
    ++i;
  }

  Tally tally;
  const auto started = std::chrono::steady_clock::now();
  for (unsigned long long s = 0; s < schedules; ++s) {
    // Skipped schedules are not run at all. The seed below does not depend on the others, so
    // --only with the same --seed repeats the reported schedule.
    if (only != ~0ULL && s != only) continue;  // repeat one reported schedule
    // The schedule seed is seed × 1000003 + s; for example, seed 1 and schedule 5 give 1000008.
    Schedule schedule(s, seed * 1000003ULL + s, static_cast<unsigned>(threads), failures, &tally);
    schedule.Run();
    // Progress is printed every 1000 schedule numbers, skipped ones included.
    if ((s + 1) % 1000 == 0) {
      std::printf("%llu schedules, %u violations\n", s + 1, tally.total);
      std::fflush(stdout);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // find is used rather than operator[], so a rule never hit reads as 0 without being inserted.
  auto count = [&](const char* rule) {
    auto it = tally.byRule.find(rule);
    return it == tally.byRule.end() ? 0u : it->second;
  };
  // Pool leaks, object leaks and a nonzero I/O count at delete are reported together as leaks.
  const unsigned leaks = count(kvsys::kRulePoolLeak) + count(kvsys::kRuleObjectLeak) + count(kvsys::kRuleIoCountAtDelete);
  std::printf("kv5120-soak: seed %llu, %llu threads, failure injection %s, %.1f s\n", seed, threads,
              failures ? "on" : "off", seconds);
  std::printf("schedules: %llu\n", schedules);
  std::printf("violations: %u\n", tally.total);
  std::printf("  double completions: %u\n", count(kvsys::kRuleDoubleCompletion));
  std::printf("  leaks: %u\n", leaks);
  std::printf("  stuck requests: %u\n", count(kvsys::kRuleStuckRequest));
  // std::map prints the rules in name order.
  for (const auto& [rule, n] : tally.byRule) std::printf("  by rule: %s: %u\n", rule.c_str(), n);
  unsigned long long codes = 0, kinds = 0;
  for (const auto& [what, n] : tally.done) {
    // Per-code keys are summed into one total and a count of distinct codes instead of being
    // printed one by one.
    if (what.rfind("code ", 0) == 0) {
      codes += n;
      ++kinds;
      continue;
    }
    std::printf("%s: %llu\n", what.c_str(), n);
  }
  std::printf("control codes: %llu, of %llu kinds (the firmware load: %llu)\n", codes, kinds,
              tally.done["code 0x220020"]);
  for (const std::string& line : tally.first) std::printf("  %s\n", line.c_str());
  // The exit status is 0 only when no rule was broken, and 1 otherwise.
  return tally.total == 0 ? 0 : 1;
}
