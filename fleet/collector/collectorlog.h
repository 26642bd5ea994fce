// The collector's log: one line per event on standard error, each with its
// UTC time, written in one call so lines of several processes never mix.
// Nothing that reaches it is a password: callers pass names, never secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace fleet {

class CollectorLog {
public:
    void Line(std::string_view text);

    // A dropped message is named in full up to 20 times a minute; the rest
    // of that minute is counted and told in one line when the minute ends,
    // so a flood of bad messages cannot flood the log.
    void Dropped(std::string_view text);
    void FlushDropped();

private:
    std::chrono::steady_clock::time_point windowStart_{};
    int shownInWindow_ = 0;
    std::int64_t hiddenInWindow_ = 0;
};

// A topic or other outside text made safe for a log line: control
// characters escaped, cut to `limit` bytes.
std::string Printable(std::string_view text, std::size_t limit = 200);

} // namespace fleet
