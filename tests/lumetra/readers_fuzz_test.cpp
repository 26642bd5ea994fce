// Every reader of outside input takes a buffer, so it can be driven with
// arbitrary bytes. Here a fixed-seed stream of mutated files: the readers
// must give values and never crash or hang (run under sanitizers to see more).
#include "cardframes.h"
#include "inifile.h"
#include "languagetext.h"
#include "powertables.h"
#include "wavedatafiles.h"

#include <gtest/gtest.h>

#include <random>

using namespace lumetra;

namespace {

// Applies 1 to 8 random edits: overwrite a byte, erase up to 16 bytes, or insert a random byte.
// Editing stops early if the string becomes empty.
std::string Mutate(std::string s, std::mt19937& rng)
{
    std::uniform_int_distribution<int> byte(0, 255);
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < edits && !s.empty(); ++i) {
        size_t at = rng() % s.size();
        switch (rng() % 3) {
        case 0: s[at] = static_cast<char>(byte(rng)); break;
        // std::string clamps an erase count that reaches past the end, so an erase near the end
        // only truncates the string.
        case 1: s.erase(at, 1 + rng() % 16); break;
        default: s.insert(at, 1, static_cast<char>(byte(rng))); break;
        }
    }
    return s;
}

TEST(ReadersFuzz, MutatedInputNeverBreaksAReader)
{
    WaveProgram saved;
    saved.iCommandCounts = 3;
    saved.rows[0].strCommand = "SPT";
    XmlDocument built;
    BuildWaveformDocument(built, saved);
    // One seed per input format: waveform XML, settings XML, power curve XML, INI, language file
    // with a UTF-8 BOM, and a card answer.
    const std::string seeds[] = {
        built.ToString(),
        "<Datas><iNewWaveNumber>3</iNewWaveNumber><dMaxPower>200.000000</dMaxPower></Datas>",
        "<PowerCur><bWavePowerCurEnable>TRUE</bWavePowerCurEnable><dWavePowerCur1_0>0</dWavePowerCur1_0></PowerCur>",
        "[SETTING]\r\nK=100.000000\r\n[PowerLimit]\r\nE0=1\r\n",
        "\xEF\xBB\xBF## x\nDLG_TEXT_COM_1=Port\nIDC_ADD_BUTTON = Add\n",
        "55185C00000000000000\r",
    };
    // The fixed seed makes every run produce the same 3000 inputs, so a failing round can be
    // reproduced.
    std::mt19937 rng(20261213);
    for (int round = 0; round < 3000; ++round) {
        // The seeds are used round-robin, so each one is mutated 500 times.
        std::string input = Mutate(seeds[static_cast<size_t>(round) % std::size(seeds)], rng);
        XmlDocument doc;
        // The document is reloaded before each XML reader, so every reader starts from the same
        // parsed input.
        doc.LoadBuffer(input);
        WaveProgram wave;
        bool modified = false;
        ReadWaveformDocument(doc, wave, modified);
        // Whatever the input, the row count must stay within 0..kMaxRows and the new wave number
        // within 0..kWaveCount-1.
        EXPECT_GE(wave.iCommandCounts, 0);
        EXPECT_LE(wave.iCommandCounts, kMaxRows);
        doc.LoadBuffer(input);
        WaveTable table;
        ReadSettingsDocument(doc, table, modified);
        EXPECT_GE(table.iNewWaveNumber, 0);
        EXPECT_LT(table.iNewWaveNumber, kWaveCount);
        doc.LoadBuffer(input);
        PowerMapTable map;
        map.ReadDocument(doc, modified);
        IniDocument::Parse(input);
        ParseLanguageFile(input);
        CardVersion version;
        DecodeVersionAnswer(input, version);
        CardStatus status;
        DecodeStatusAnswer(input, status);
    }
}

} // namespace
