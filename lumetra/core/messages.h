// The one way core operations talk to the operator: modal messages with an OK
// button, yes/no questions and the save-discard-cancel question. The window shows them as message boxes; tests
// record the texts and answer as told.
#pragma once

#include <string>

namespace lumetra {

// The answers to "save the changes first?".
enum class SaveChoice { Save, Discard, Cancel };

class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void Show(const std::string& text) = 0;
    // True for yes. An empty caption leaves the window's default title.
    virtual bool Ask(const std::string& text, const std::string& caption = {}) = 0;
    // Save, discard or cancel; Escape and the box's close are cancel. A sink
    // that cannot ask keeps everything as it is.
    virtual SaveChoice AskSave(const std::string& text)
    {
        (void)text;
        return SaveChoice::Cancel;
    }
};

} // namespace lumetra
