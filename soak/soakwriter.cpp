// The writers no lumetra-cli command reaches, for the crash soak to kill:
// each run makes one change through the core library, exactly as the window
// makes it, so that every file is either as before or as after the change.
//
//     lw-soak-writer FOLDER KIND SEED
//
// KIND: users, notes, rundata (one data file each); wobble, settings, draw,
// fetched, limits (one multi-key change of "system.ini" each); logs (rows
// into the power log, the modification log and the change log). The same
// SEED makes the same change, so a run to the end on a copy gives the
// content a killed run may have reached.
#include "autocheck.h"
#include "cardlink.h"
#include "inifile.h"
#include "log.h"
#include "powermonitor.h"
#include "powertables.h"
#include "programfolder.h"
#include "readwriteoperate.h"
#include "systemsettings.h"
#include "users.h"
#include "wavenotes.h"
#include "wobbleprogram.h"

#include <iostream>
#include <random>
#include <string>

namespace {

std::mt19937_64 g_random;

int Below(int n)
{
    return static_cast<int>(g_random() % static_cast<std::uint64_t>(n));
}

std::string Text(int length)
{
    static const char* const words[] = {"焊缝", "a", "&", "<b>", " ", "x", "波形", "\"q\""};
    std::string t;
    for (int i = 0; i < length; ++i)
        t += words[Below(8)];
    return t;
}

lumetra::LocalTime Now()
{
    lumetra::LocalTime t;
    t.year = 2026;
    t.month = 6;
    t.day = 8;
    return t;
}

// A password hash as the file keeps it; the same text every run, so a
// killed run and its reference write the same bytes.
const char kStoredHash[] = "$argon2id$v=19$m=8,t=1,p=1$c29hay1zYWx0LTAxMjM0NQ$9mZ3Y9r0o3y6V5p8q1w2e3r4t5y6u7i8o9p0a1s2d3f";

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: lw-soak-writer FOLDER KIND SEED\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::string kind = argv[2];
    g_random.seed(std::stoull(argv[3]));
    lumetra::SetProgramFolder(folder);
    lumetra::CReadWriteOperate ini;

    if (kind == "users") {
        lumetra::UserTable users;
        lumetra::ReadUserFile(folder, users);
        users.count = 2 + Below(6);
        for (int i = 2; i < users.count; ++i)
            users.users[static_cast<std::size_t>(i)] = {Below(5), "用户" + std::to_string(Below(100)), kStoredHash};
        users.users[1].level = Below(5);
        return lumetra::WriteUserFile(folder, users) ? 0 : 1;
    }
    if (kind == "notes") {
        lumetra::WaveNotes notes;
        lumetra::ReadNotesFile(folder, notes);
        for (int n = 0; n < 4; ++n)
            notes.note[static_cast<std::size_t>(Below(lumetra::kWaveCount))] = Text(Below(6));
        return lumetra::WriteNotesFile(folder, notes) ? 0 : 1;
    }
    if (kind == "rundata") {
        lumetra::SeenEmission e;
        e.wave = Below(32);
        e.peakPercent = Below(100);
        e.durationMs = Below(100000) / 100.0;
        return lumetra::WriteRunData(folder / lumetra::kRunDataFileName, e, 500) ? 0 : 1;
    }
    if (kind == "wobble") {
        lumetra::WobbleProgramValues v{Below(255) / 10.0, Below(1000), Below(5), Below(200), Below(200)};
        return lumetra::WriteWobbleProgram(ini, Below(4), v) ? 0 : 1;
    }
    if (kind == "settings") {
        lumetra::SystemSettingsValues v;
        v.wobbleConnected = Below(2);
        v.k = 50 + Below(101);
        v.focus = 100 + Below(200);
        v.maxPower = 100 + Below(900);
        v.languageType = Below(8);
        const lumetra::SystemSettingsHooks hooks{[](double) {}, [](double) { return true; }};
        return lumetra::ApplySystemSettings(ini, v, hooks) == lumetra::kSettingsStored ? 0 : 1;
    }
    if (kind == "draw") {
        const int address[4] = {10, Below(256), Below(256), 1 + Below(254)};
        lumetra::DrawSettings draw;
        return lumetra::SaveDrawSettings(ini, address, std::to_string(1 + Below(65535)), std::to_string(Below(5000)),
                                         std::to_string(Below(1000)), draw)
                   ? 0
                   : 1;
    }
    if (kind == "fetched") {
        lumetra::WobbleProgramList list;
        for (auto& p : list.programs)
            p = {Below(255) / 10.0, Below(1000), Below(5), Below(200), Below(200)};
        return lumetra::WriteFetchedWobblePrograms(ini, list) ? 0 : 1;
    }
    if (kind == "limits") {
        lumetra::PowerLimitTable limits;
        limits.Load(ini);
        for (int i = 0; i < 6; ++i)
            limits.entries[static_cast<std::size_t>(Below(96))] = Below(1000);
        limits.Save(ini);
        return 0;
    }
    if (kind == "logs") {
        // Rows of a known form: the soak checks that every row is whole.
        lumetra::CLog power(Now), modifications(Now), changes(Now);
        power.OpenDailyCsv("log");
        modifications.OpenDailyCsv("WaveModifylog");
        changes.OpenDailyText("WaveChange");
        const int rows = 20 + Below(200);
        for (int i = 0; i < rows; ++i) {
            const std::string padding(static_cast<std::size_t>(Below(300)), 'p');
            power.WriteCsvRow({"soak", std::to_string(i), padding, "end"});
            modifications.WriteCsvRowWithHeader({"soak", std::to_string(i), padding, "end"}, {"修订日期", "修订后的波形"});
            changes.WriteLine("soak," + std::to_string(i) + "," + padding + ",end");
        }
        return 0;
    }
    std::cerr << "lw-soak-writer: unknown kind " << kind << "\n";
    return 2;
}
