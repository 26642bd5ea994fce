#include "trafficlog.h"

#include <algorithm>

namespace kinetra {

void CTrafficLog::Append(std::string_view text)
{
    text_ += text;
    if (text_.size() <= kLimit)
        return;
    // Drop whole lines from the front; a single line longer than the limit
    // keeps its end.
    const std::size_t excess = text_.size() - kLimit;
    std::size_t cut = text_.find('\n', excess - 1);
    if (cut == std::string::npos) {
        cut = excess;
        droppedLines_ = -1;
    } else {
        cut += 1;
        if (droppedLines_ >= 0)
            droppedLines_ += static_cast<long long>(std::count(text_.begin(), text_.begin() + static_cast<long>(cut), '\n'));
    }
    text_.erase(0, cut);
    dropped_ += cut;
}

void CTrafficLog::AppendTx(std::string_view frame)
{
    std::string line = "TX:";
    if (frame.size() > 2)
        line += frame.substr(2);
    line += '\n';
    Append(line);
}

void CTrafficLog::AppendRx(const unsigned char* reply, std::size_t size)
{
    std::string line = "RX:";
    if (size > 2)
        line.append(reinterpret_cast<const char*>(reply) + 2, size - 2);
    line += "\n\n";
    Append(line);
}

} // namespace kinetra
