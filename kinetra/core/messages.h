// How the console talks to the operator: modal messages with an OK button
// and OK/Cancel questions. The window shows message boxes; tests record the
// texts and answer as told.
#pragma once

#include <string>

namespace kinetra {

class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void Show(const std::string& text) = 0;
    // True for OK.
    virtual bool Ask(const std::string& text, const std::string& caption) = 0;
};

} // namespace kinetra
