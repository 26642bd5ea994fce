// The IPG laser's command interface on a loopback TCP port: text commands
// ended by CR, each answered by one CR-ended line that starts with the
// command's echo. The powers are those of the machine's running emission.
//
//   "ROP" CR  →  "ROP: 87.5" CR   output power in W; "ROP: Off" with no
//                                 emission, "ROP: Low" below 1 % of the
//                                 laser's maximum power
//   "RPP" CR  →  "RPP: 150.0" CR  peak power of the running emission in W,
//                                 with "Off" and "Low" as for ROP
//   anything else               →  "BCMD" CR
#pragma once

#include "machine.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>

namespace cardsim {

// Ways the simulated laser can be told to misbehave.
enum class LaserFault {
    Silent,  // reads commands, answers nothing
    NoCr,    // answers without the closing CR
    Garbage, // answers bytes that are no answer (with a CR)
    Close,   // closes the connection when a command arrives
    Long,    // pads each answer to more than 1024 bytes
};

bool ParseLaserFault(std::string_view name, LaserFault& out);

struct LaserReply {
    std::string bytes;
    bool close = false;
};

// The answer to one command (without its CR).
LaserReply AnswerLaserCommand(Machine& machine, std::string_view command, const std::set<LaserFault>& faults);

// Listens on 127.0.0.1 and serves any number of clients (up to a limit)
// from the caller's poll loop.
class LaserServer {
public:
    LaserServer(Machine& machine, std::set<LaserFault> faults);
    ~LaserServer();
    LaserServer(const LaserServer&) = delete;
    LaserServer& operator=(const LaserServer&) = delete;

    // Port 0 picks a free port. Returns false with the reason in `error`.
    bool Listen(int port, std::string& error);
    int Port() const { return port_; }

    // The descriptors to poll, appended to `fds`; then Serve with the same
    // entries after poll returned.
    void AddPollFds(std::vector<pollfd>& fds) const;
    void Serve(const pollfd* fds, std::size_t count);

private:
    struct Client {
        int fd;
        std::string in, out;
        bool closing = false;
    };
    void Accept();
    void Read(Client& c);
    void Write(Client& c);

    Machine& machine_;
    std::set<LaserFault> faults_;
    int listen_ = -1;
    int port_ = 0;
    std::vector<Client> clients_;
};

} // namespace cardsim
