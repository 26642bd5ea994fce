// The traffic log: every logged exchange as "TX:" and "RX:" lines with the
// frame bytes from position 2 on, each byte one character, and the console's
// own notes between them. The text is UTF-8: a byte above 0x7F is the
// character of that code. The edit that shows it holds 262144 characters;
// beyond that the oldest lines go.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kinetra {

class CTrafficLog {
public:
    static constexpr std::size_t kLimit = 262144;

    void Append(std::string_view text);
    // "TX:" + bytes 2 … end + line feed.
    void AppendTx(std::string_view frame);
    // "RX:" + bytes 2 … end + two line feeds.
    void AppendRx(const unsigned char* reply, std::size_t size);
    // "—— note ——" + two line feeds; `note` is UTF-8.
    void AppendNote(std::string_view note);
    // Empties the log; what was there counts as dropped.
    void Clear();

    // UTF-8.
    const std::string& Text() const { return text_; }
    // Characters dropped from the front so far; a view that showed the text
    // before appends only what is new while this stays the same.
    std::size_t Dropped() const { return dropped_; }
    // Lines dropped so far, while every cut fell at a line's end; -1 once a
    // line longer than the limit was cut inside.
    long long DroppedLines() const { return droppedLines_; }

private:
    std::string text_;
    std::size_t dropped_ = 0;
    long long droppedLines_ = 0;
};

} // namespace kinetra
