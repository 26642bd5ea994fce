// The main window's side of the card link: the port at start-up, the version
// and status queries, the block write of a waveform record, the wobble head's
// version and programs, and single emission. Every exchange is synchronous:
// send a frame, wait for the answer of known length, decide.
#pragma once

#include "cardframes.h"
#include "messages.h"
#include "recordencoder.h"

#include <array>
#include <chrono>
#include <functional>
#include <string>

class CSerialPort;

namespace lumetra {

class CReadWriteOperate;

using Sleeper = std::function<void(std::chrono::milliseconds)>;
void RealSleep(std::chrono::milliseconds ms);

// What the window shows of the card and the head.
struct CardState {
    std::string versionText = "00"; // edit 1041
    std::string statusText;         // edit 1081
    int connected = 0;
    bool currentCard = true;        // false after a version query found an old card
    int emitting = 0;               // last valid status answer
    std::array<bool, 31> portOpen{};
    std::string headVersionText;    // edit 1043
    std::string headStateText;      // edit 1084
    int headConnected = 0;
    bool singleEmissionActive = false;
    std::string singleEmissionData; // positions 4–15 of the last single emission frame
};

enum ExchangeResult {
    kExchangeOk = 0,
    kExchangeNotOpen = 1,  // the transport has told the operator already
    kExchangeNoAnswer = 2, // nothing complete came back
};

// The programs of an "H01" answer into sections "Mode0" … "Mode3" of
// "system.ini", all twenty keys in one replace. False when not written.
bool WriteFetchedWobblePrograms(const CReadWriteOperate& ini, const WobbleProgramList& list);

class CardLink {
public:
    CardLink(CSerialPort& port, MessageSink& messages, Sleeper sleep = RealSleep);

    CardState state;
    // Sees every byte sequence sent (">") and received ("<"), for tools that
    // show the line traffic.
    std::function<void(const char* direction, const std::string& bytes)> trace;

    CSerialPort& Port() { return port_; }
    void Pause(std::chrono::milliseconds ms) { sleep_(ms); }

    // Send a frame and wait for `answerLength` bytes.
    int Exchange(const std::string& frame, std::size_t answerLength, std::string& answer);

    // "选择正确的串口." for numbers outside 1 … 30; DLG_TEXT_COM_1 … _3 for
    // the transport's failures, DLG_TEXT_COM_455 (the device's group and the
    // user) for a device this user may not open; on success the status text
    // DLG_TEXT_COM_7. A port already marked open is closed instead. 0 when a
    // port is open.
    int OpenPort(int portNumber);
    // Whether port n is open now (marked open and held by the transport).
    bool PortOpen(int portNumber) const;
    // The port the transport let go of when its device failed (unplugged,
    // the simulator ended), 0 when none: the state follows the transport at
    // every exchange, so the window shows the port closed and the card not
    // connected, and one click of the port button opens it again.
    int ReleasedPort() const { return releasedPort_; }

    // "串口未打开!", followed by the device and the missing permission while
    // that was why the last open failed.
    std::string NotOpenText() const;

    // True when a card answered "18"; a silent card sets DLG_TEXT_COM_6. A
    // port the transport released is opened again first, so a download or
    // a window that connects to the card finds a card that came back.
    bool QueryVersion();
    // Updates `state.emitting` from a valid answer; keeps it otherwise.
    bool QueryStatus();
    // Select, the 256 bytes, 500 ms, the echo: the number of differing bytes,
    // or −1 when a step failed. `blockWriteStage` names the step it ended at
    // ("select", "send", "echo", "compare").
    int BlockWrite(int wave, const WaveRecord& record);
    const char* blockWriteStage = "";
    // "05"; sent once more when no valid answer comes. True once the card
    // acknowledged it.
    bool Activate(int wave);

    // "H06"; 0 when the head answered.
    int QueryHeadVersion();
    // "H01" into sections "Mode0" … "Mode3"; 0 on success.
    int FetchWobblePrograms(const CReadWriteOperate& ini);

    // Button 1147: starts (after the question) or stops a timed emission of
    // `wave`. `timeText` is the edit's text; a bad time shows
    // DLG_TEXT_MARKPOINTSHOOTTIME3 and returns false so the edit goes back to 10.
    bool ToggleSingleEmission(int wave, const std::string& timeText);

    // Button 1147's emission has run its time: the card ended it.
    void SingleEmissionEnded() { state.singleEmissionActive = false; }

private:
    int Send(const void* bytes, std::size_t count);
    int Receive(std::size_t count, std::string& answer);
    // A port marked open that the transport no longer holds is released.
    void FollowTransport();
    bool ReopenReleasedPort();

    int releasedPort_ = 0;
    CSerialPort& port_;
    MessageSink& messages_;
    Sleeper sleep_;
    std::string denied_; // the last open's permission failure, as told
};

} // namespace lumetra
