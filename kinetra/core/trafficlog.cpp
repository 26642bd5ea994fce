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
        // Never inside a character.
        while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80)
            ++cut;
        droppedLines_ = -1;
    } else {
        cut += 1;
        if (droppedLines_ >= 0)
            droppedLines_ += static_cast<long long>(std::count(text_.begin(), text_.begin() + static_cast<long>(cut), '\n'));
    }
    text_.erase(0, cut);
    dropped_ += cut;
}

namespace {

// Each byte as the character of its code, in UTF-8.
void AppendBytes(std::string& line, const unsigned char* bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char b = bytes[i];
        if (b < 0x80) {
            line += static_cast<char>(b);
        } else {
            line += static_cast<char>(0xC0 | (b >> 6));
            line += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
}

} // namespace

void CTrafficLog::AppendTx(std::string_view frame)
{
    std::string line = "TX:";
    if (frame.size() > 2)
        AppendBytes(line, reinterpret_cast<const unsigned char*>(frame.data()) + 2, frame.size() - 2);
    line += '\n';
    Append(line);
}

void CTrafficLog::AppendRx(const unsigned char* reply, std::size_t size)
{
    std::string line = "RX:";
    if (size > 2)
        AppendBytes(line, reply + 2, size - 2);
    line += "\n\n";
    Append(line);
}

void CTrafficLog::AppendNote(std::string_view note)
{
    // An empty line before it, also after a TX line that got no answer.
    std::string line = text_.empty() || text_.size() < 2 || text_.compare(text_.size() - 2, 2, "\n\n") == 0 ? "" : "\n";
    line += "—— ";
    line += note;
    line += " ——\n\n";
    Append(line);
}

void CTrafficLog::Clear()
{
    if (droppedLines_ >= 0)
        droppedLines_ += static_cast<long long>(std::count(text_.begin(), text_.end(), '\n'));
    dropped_ += text_.size();
    text_.clear();
}

} // namespace kinetra
