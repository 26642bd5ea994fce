/*
 * Answers the simulated laser's text commands from the machine's present emission and serves them
 * to TCP clients on loopback without threads. AnswerLaserCommand turns one command into reply
 * bytes, and the configured faults are applied before any answer is built. LaserServer keeps one
 * nonblocking listener and a list of clients, each with unended input and unsent output. The
 * caller must call AddPollFds, poll, then Serve with the same array, because Serve maps entry 0 to
 * the listener and entry i to client i-1.
 */
#include "laser.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cardsim {

namespace {

// Connections beyond this count are accepted and closed at once by Accept.
constexpr std::size_t kMostClients = 16;
// Input with no CR that grows past this many bytes is thrown away by Read, so a client that never
// sends CR cannot grow its buffer without end.
constexpr std::size_t kLongestCommand = 256;
// A client that reads nothing while answers pile up is dropped.
constexpr std::size_t kMostPending = 64 * 1024;
// Spaces added by the Long fault, enough on their own to push any reply past 1024 bytes.
constexpr std::size_t kLongPadding = 1100;

struct LaserFaultEntry {
    LaserFault fault;
    const char* name;
};
constexpr LaserFaultEntry kLaserFaults[] = {
    {LaserFault::Silent, "silent"}, {LaserFault::NoCr, "no-cr"}, {LaserFault::Garbage, "garbage"},
    {LaserFault::Close, "close"},   {LaserFault::Long, "long"},
};

std::string PowerText(double watts, double maxPower)
{
    if (watts <= 0)
        return "Off";
    if (watts < maxPower / 100)
        return "Low";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", watts);
    return buf;
}

} // namespace

bool ParseLaserFault(std::string_view name, LaserFault& out)
{
    // Linear search by exact name; on no match out keeps its old value.
    for (const auto& e : kLaserFaults) {
        if (name == e.name) {
            out = e.fault;
            return true;
        }
    }
    return false;
}

LaserReply AnswerLaserCommand(Machine& machine, std::string_view command, const std::set<LaserFault>& faults)
{
    // Close wins over Silent and Silent over Garbage; only when none is set do Long and NoCr shape
    // a normal answer, and those two combine.
    auto has = [&](LaserFault f) { return faults.count(f) != 0; };
    LaserReply reply;
    if (has(LaserFault::Close)) {
        reply.close = true;
        return reply;
    }
    if (has(LaserFault::Silent))
        return reply;
    if (has(LaserFault::Garbage)) {
        reply.bytes = std::string("\x15\xFE\x80#?!\0\xFF", 8) + '\r';
        return reply;
    }

    const double maxPower = machine.Options().laserMaxPower;
    std::string text;
    // Matching is exact, so "rop" or "ROP " get "BCMD".
    if (command == "ROP")
        text = "ROP: " + PowerText(machine.OutputPower(), maxPower);
    else if (command == "RPP")
        text = "RPP: " + PowerText(machine.PeakPower(), maxPower);
    else
        text = "BCMD";
    if (has(LaserFault::Long))
        text += std::string(kLongPadding, ' ');
    if (!has(LaserFault::NoCr))
        text += '\r';
    reply.bytes = text;
    return reply;
}

LaserServer::LaserServer(Machine& machine, std::set<LaserFault> faults)
    : machine_(machine)
    , faults_(std::move(faults))
{
}

LaserServer::~LaserServer()
{
    for (auto& c : clients_)
        ::close(c.fd);
    if (listen_ >= 0)
        ::close(listen_);
}

bool LaserServer::Listen(int port, std::string& error)
{
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_ < 0) {
        error = std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 8) != 0) {
        error = "port " + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    // With port 0 the kernel chose the port; reading it back makes Port() report the real one.
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return true;
}

void LaserServer::AddPollFds(std::vector<pollfd>& fds) const
{
    // Listener first, then clients in list order; POLLOUT is asked for only while a client has
    // unsent bytes, so poll does not wake for every writable socket.
    fds.push_back({listen_, POLLIN, 0});
    for (const auto& c : clients_)
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
}

void LaserServer::Serve(const pollfd* fds, std::size_t count)
{
    if (count == 0 || listen_ < 0)
        return;
    // Clients first: Accept adds to the list the entries were made from.
    for (std::size_t i = 1; i < count && i - 1 < clients_.size(); ++i) {
        Client& c = clients_[i - 1];
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
            Read(c);
        if (!c.closing && (fds[i].revents & POLLOUT))
            Write(c);
    }
    // Closing clients are removed only after the loop, so indices keep matching the poll entries
    // while they are walked.
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->closing) {
            ::close(it->fd);
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
    if (fds[0].revents & POLLIN)
        Accept();
}

void LaserServer::Accept()
{
    for (;;) {
        // Loops until accept fails, which on the nonblocking listener means the pending queue is
        // empty.
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (clients_.size() >= kMostClients) {
            ::close(fd);
            continue;
        }
        clients_.push_back(Client{fd, {}, {}});
    }
}

void LaserServer::Read(Client& c)
{
    char buf[1024];
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            c.closing = true;
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
    }
    for (;;) {
        // Each CR ends one command and LFs are stripped, so "ROP\r\nRPP\r" yields "ROP", then
        // "\nRPP" cleaned to "RPP".
        std::size_t cr = c.in.find('\r');
        if (cr == std::string::npos) {
            if (c.in.size() > kLongestCommand)
                c.in.clear();
            break;
        }
        std::string command = c.in.substr(0, cr);
        c.in.erase(0, cr + 1);
        command.erase(std::remove(command.begin(), command.end(), '\n'), command.end());
        LaserReply reply = AnswerLaserCommand(machine_, command, faults_);
        // A Close fault ends the client at once; replies already queued for earlier commands of
        // the same read are not sent.
        if (reply.close) {
            c.closing = true;
            return;
        }
        c.out += reply.bytes;
    }
    if (c.out.size() > kMostPending) {
        c.closing = true;
        return;
    }
    // Sending right away lets a reply usually leave in the same Serve call that read its command.
    Write(c);
}

void LaserServer::Write(Client& c)
{
    while (!c.out.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error that closes the client instead of
        // raising SIGPIPE; a partial send leaves the rest at the front of out for the next
        // POLLOUT.
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                c.closing = true;
            return;
        }
        c.out.erase(0, static_cast<std::size_t>(n));
    }
}

} // namespace cardsim
