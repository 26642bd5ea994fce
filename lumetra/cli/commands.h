#pragma once

#include "messages.h"

#include <ostream>
#include <string>
#include <vector>

namespace lumetracli {

// Messages go to a terminal stream; a question is answered no.
class ConsoleMessages : public lumetra::MessageSink {
public:
    explicit ConsoleMessages(std::ostream& out) : out_(out) {}
    void Show(const std::string& text) override { out_ << "message: " << text << "\n"; }
    bool Ask(const std::string& text, const std::string&) override
    {
        out_ << "question: " << text << " (answered no)\n";
        return false;
    }

private:
    std::ostream& out_;
};

// Each command takes the arguments after its name and returns the exit status.
int RunCheck(const std::vector<std::string>& args);
int RunEncode(const std::vector<std::string>& args);
int RunDownload(const std::vector<std::string>& args);
int RunPreview(const std::vector<std::string>& args);
int RunMonitor(const std::vector<std::string>& args);
int RunHistory(const std::vector<std::string>& args);
int RunTrace(const std::vector<std::string>& args);
int RunRecord(const std::vector<std::string>& args);
#ifdef LUMETRA_CLI_FLEET
int RunFleet(const std::vector<std::string>& args);
#endif

} // namespace lumetracli
