// How the console talks to the operator: modal messages with an OK button,
// OK/Cancel questions and the side-by-side view of a parameter file and the
// board. The window shows message boxes and dialogs; tests record the texts
// and answer as told.
#pragma once

#include "paramset.h"

#include <string>
#include <vector>

namespace kinetra {

class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void Show(const std::string& text) = 0;
    // True for OK.
    virtual bool Ask(const std::string& text, const std::string& caption) = 0;
    // The file's values beside the board's before loading; true to write the
    // rows that differ.
    virtual bool ConfirmLoad(const std::string& file, const std::vector<ParameterRow>& rows) = 0;
};

} // namespace kinetra
