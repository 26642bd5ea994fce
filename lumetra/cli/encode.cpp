/*
 * Implements the encode command. It encodes the waveform named by --wave into a record and prints
 * it as hex, or prints the encoder's message to standard error and exits 1.
 */
#include "commands.h"
#include "options.h"

#include "download.h"

#include <iostream>

namespace lumetracli {

int RunEncode(const std::vector<std::string>& args)
{
    Options opts;
    std::filesystem::path folder;
    lumetra::ProgramData data;
    int status = 0;
    int wave = 0;
    if (!StartCommand("encode", args, {"wave"}, opts, folder, data, status))
        return status;
    if (!WaveOption("encode", opts, wave))
        return 2;
    LoadLanguage(folder);
    lumetra::WaveRecord record{};
    lumetra::EncodeResult r = lumetra::EncodeWaveform(data, wave, record);
    if (r.code != lumetra::kEncodeOk) {
        std::cerr << lumetra::EncodeMessage(r);
        // A negative row means the error concerns no single row; other rows are shown one-based,
        // so row 0 prints as row 1.
        if (r.row >= 0)
            std::cerr << " (row " << r.row + 1 << ")";
        std::cerr << "\n";
        return 1;
    }
    std::cout << lumetra::RecordHex(record) << "\n";
    return 0;
}

} // namespace lumetracli
