// One serial port, used the way every board exchange works: send a frame,
// then wait for an answer of known length. Nothing runs in the background;
// bytes are taken from the device only inside Receive, and whatever arrives
// between two exchanges is thrown away by the next Send.
//
// Not thread-safe: one owner, one thread.
#pragma once

#include "portmap.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

class CSerialPort {
public:
    // Shows a message to the operator (a message box in the dialog programs).
    using Notifier = std::function<void(const std::string& utf8Text)>;
    // Pauses that are rules of the protocol, not I/O waits.
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    static constexpr const char* kNotOpenText = "串口未打开!";

    // Line setting codes of Open.
    enum StopBits { OneStopBit = 0, OneAndHalfStopBits = 1, TwoStopBits = 2 };
    enum Parity { NoParity = 0, OddParity = 1, EvenParity = 2, MarkParity = 3, SpaceParity = 4 };

    explicit CSerialPort(CPortMap ports = CPortMap());
    ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    void SetNotifier(Notifier notifier);
    void SetSleeper(Sleeper sleeper);
    void SetPortMap(CPortMap ports) { ports_ = std::move(ports); }
    const CPortMap& PortMap() const { return ports_; }

    // 0 open; 1 the device cannot be opened (unknown number, missing, or in
    // use); 2 the line settings were refused; 3 the read set-up was refused;
    // 4 the device is there but this user may not open it (DeviceGroup
    // names the group that may). A port this object already holds is
    // released first.
    int Open(int port, int baudRate, int dataBits, int stopBitsCode, int parityCode);

    // Pauses 500 ms when `port` was opened by this object since its last
    // Close, then releases the device if one is open.
    void Close(int port);

    // Discards unread input and unsent output, then queues the bytes.
    // 0 queued; 1 no port open (the operator is told once per call).
    int Send(const void* bytes, std::size_t count);

    // Waits for `count` bytes. 0 all arrived; 1 the read ended early (more
    // than 100 ms between two bytes, or 100 + count ms in all) and `buffer`
    // holds what came; 2 nothing completed within two 300 ms waits, or the
    // device failed. Nothing is written to `buffer` after the call returns.
    int Receive(std::size_t count, void* buffer, std::size_t* received = nullptr);

    bool IsOpen() const { return fd_ >= 0; }

    // The group that owns a device ("dialout" for serial ports), by name or
    // number; empty when the device cannot be looked at.
    static std::string DeviceGroup(const std::string& path);

    // A device that fails every read of a Receive (unplugged) is released, so
    // that the next Send tells the operator the port is not open and pollers
    // stop. Off by default: Kinetra keeps a vanished board's port.
    void SetReleaseWhenDeviceFails(bool release) { releaseWhenDeviceFails_ = release; }

private:
    enum class ReadEnd { Completed, GivenUp, DeviceFailed };
    ReadEnd ReadOnce(std::size_t count, unsigned char* buffer, std::size_t& got,
                     std::chrono::steady_clock::time_point giveUpAt);
    void ReleaseDevice();

    CPortMap ports_;
    Notifier notify_;
    Sleeper sleep_;
    int fd_ = -1;
    // Port numbers opened since their last Close; Close pauses for these.
    std::array<bool, 31> opened_{};
    bool releaseWhenDeviceFails_ = false;
};
