// The one way core operations talk to the operator: modal messages with an OK
// button and yes/no questions. The window shows them as message boxes; tests
// record the texts and answer as told.
#pragma once

#include <string>

namespace lumetra {

class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void Show(const std::string& text) = 0;
    // True for yes. An empty caption leaves the window's default title.
    virtual bool Ask(const std::string& text, const std::string& caption = {}) = 0;
};

} // namespace lumetra
