// A message sink that records what the operator would have been shown and
// answers questions from a prepared list (yes when the list runs out).
#pragma once

#include "messages.h"

#include <deque>
#include <string>
#include <vector>

namespace testsupport {

class RecordingMessages : public lumetra::MessageSink {
public:
    void Show(const std::string& text) override { shown.push_back(text); }
    bool Ask(const std::string& text, const std::string& caption = {}) override
    {
        asked.push_back(text);
        captions.push_back(caption);
        if (answers.empty())
            return true;
        bool a = answers.front();
        answers.pop_front();
        return a;
    }

    std::vector<std::string> shown;
    std::vector<std::string> asked;
    std::vector<std::string> captions;
    std::deque<bool> answers;
};

} // namespace testsupport
