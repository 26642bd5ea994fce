/*
 * Writes timestamped lines to standard error, limits how many dropped messages are named per
 * one-minute steady-clock window, and escapes outside text for those lines.
 */
#include "collectorlog.h"

#include "fleetmessage.h"

#include <cstdio>

#include <unistd.h>

namespace fleet {

namespace {

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

void CollectorLog::Line(std::string_view text)
{
    std::string line = FormatUtcTime(NowMs()) + " lumetra-collector: ";
    line += text;
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        // Short writes are continued; on an error or a zero write the rest of the line is given up
        // rather than retried.
        ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
}

void CollectorLog::Dropped(std::string_view text)
{
    auto now = std::chrono::steady_clock::now();
    if (now - windowStart_ >= std::chrono::minutes(1)) {
        FlushDropped();
        windowStart_ = now;
    }
    // The first 20 drops of a window are named; from the 21st on they are only counted for
    // FlushDropped.
    if (shownInWindow_ < 20) {
        ++shownInWindow_;
        Line(text);
    } else {
        ++hiddenInWindow_;
    }
}

void CollectorLog::FlushDropped()
{
    if (hiddenInWindow_ > 0)
        Line("dropped " + std::to_string(hiddenInWindow_) + " more messages in the last minute (not named)");
    hiddenInWindow_ = 0;
    shownInWindow_ = 0;
}

std::string Printable(std::string_view text, std::size_t limit)
{
    std::string out;
    for (unsigned char c : text.substr(0, limit)) {
        // Control bytes and DEL become \xNN, so a newline prints as \x0a; bytes from 0x80 up pass
        // unchanged.
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    // An ellipsis marks text cut at limit.
    if (text.size() > limit)
        out += "…";
    return out;
}

} // namespace fleet
