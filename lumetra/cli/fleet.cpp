// The station's fleet link for the commands: monitor reports while it runs,
// "fleet" reports the folder's record on its own (a backlog, a station whose
// window is closed).
#include "commands.h"
#include "fleetcli.h"
#include "options.h"

#include "languagetext.h"
#include "readwriteoperate.h"

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include <signal.h>

namespace lumetracli {

namespace {

// Set by the signal handler and read by RunFleet's loop; volatile sig_atomic_t is the type a
// handler may safely write.
volatile std::sig_atomic_t fleetStop = 0;

void OnFleetStop(int)
{
    fleetStop = 1;
}

} // namespace

// Returns a running reporter, or null in four cases: the station settings cannot be read,
// reporting is switched off, the production record is not on, or the reporter fails to start.
// Every case except reporting switched off shows a message through messages.
std::unique_ptr<fleet::StationReporter> StartFleetReporting(const std::filesystem::path& folder,
                                                             lumetra::ProductionRecord& record,
                                                             lumetra::MessageSink& messages)
{
    fleet::StationSettings settings;
    std::string problem;
    const lumetra::CReadWriteOperate ini;
    if (fleet::ReadStationSettings(ini, folder, lumetra::StationName(ini), settings, problem) != 0) {
        messages.Show(problem);
        return nullptr;
    }
    if (!settings.report)
        return nullptr;
    if (!record.On()) {
        messages.Show(lumetra::LanguageTable::Instance().Text("DLG_TEXT_COM_414"));
        return nullptr;
    }
    auto reporter = std::make_unique<fleet::StationReporter>(settings);
    if (reporter->Start(record.File(), problem) != 0) {
        messages.Show(problem);
        return nullptr;
    }
    std::cerr << "fleet: reporting to " << settings.Where() << " as " << settings.Target() << "\n";
    return reporter;
}

// Prints the reporter's status only when its state or problem serial differs from said. It then
// stores the current status in said, so the next call compares against it. A null reporter prints
// nothing and leaves said unchanged.
void SayFleetState(const fleet::StationReporter* reporter, fleet::LinkStatus& said, std::ostream& out)
{
    if (reporter == nullptr)
        return;
    const fleet::LinkStatus now = reporter->Status();
    // One line when the state changes or a new problem is named, never per record.
    if (now.state != said.state || now.problemSerial != said.problemSerial)
        out << "fleet: " << fleet::StationReporter::StatusText(now) << std::endl;
    said = now;
}

int RunFleet(const std::vector<std::string>& args)
{
    Options opts;
    std::filesystem::path folder;
    lumetra::ProgramData data;
    int status = 0;
    if (!StartCommand("fleet", args, {"until-empty"}, opts, folder, data, status))
        return status;
    // Without --until-empty it reports until Ctrl+C or SIGTERM.
    long long limit = 0;
    if (auto text = opts.Get("until-empty")) {
        // The text must be 1 to 6 digits, so stoll cannot overflow. Because of short-circuiting,
        // limit is assigned only after the digit checks pass, and a value of 0 is then rejected.
        // For example, "30" gives a limit of 30 seconds.
        if (text->empty() || text->size() > 6 || text->find_first_not_of("0123456789") != std::string::npos ||
            (limit = std::stoll(*text)) < 1) {
            std::cerr << "lumetra-cli fleet: --until-empty takes a number of seconds of 1 or more\n";
            return 2;
        }
    }
    // With --until-empty, the loop ends early once the link is connected with nothing queued. It
    // is also capped at limit seconds, and reaching the cap first exits with 1.
    const bool untilEmpty = limit > 0;
    LoadLanguage(folder);
    ConsoleMessages messages(std::cerr);
    lumetra::ProductionRecord record;
    OpenCommandRecord(folder, record, messages);
    auto reporter = StartFleetReporting(folder, record, messages);
    lumetra::SetActiveRecord(nullptr);
    if (!reporter) {
        std::cerr << "lumetra-cli fleet: reporting is off (\"Report\" in the FLEET section of system.ini)\n";
        return 1;
    }
    // SIGINT and SIGTERM only set fleetStop. The loop notices at its next 100 ms wake-up, and the
    // reporter is then stopped normally.
    struct sigaction action {};
    action.sa_handler = OnFleetStop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    const auto started = std::chrono::steady_clock::now();
    fleet::LinkStatus said;
    int result = 0;
    while (fleetStop == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SayFleetState(reporter.get(), said, std::cerr);
        const fleet::LinkStatus now = reporter->Status();
        if (untilEmpty && now.state == fleet::LinkStatus::State::Connected && now.queued == 0)
            break;
        if (limit > 0 && std::chrono::steady_clock::now() - started >= std::chrono::seconds(limit)) {
            result = 1;
            break;
        }
    }
    // Stop comes before the final status is read, so the printed delivered-through and queued
    // counts are those left once the reporter has stopped.
    reporter->Stop();
    const fleet::LinkStatus last = reporter->Status();
    std::cout << "delivered through " << last.deliveredThrough << ", " << last.queued << " queued" << std::endl;
    return result;
}

} // namespace lumetracli
