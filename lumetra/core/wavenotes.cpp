/*
 * Reads and writes the operator's 32 waveform notes through the shared data-file helpers, under
 * the root "Tips". The note for waveform n is stored in the element strWaveTipDatas followed by n.
 * Each note defaults to its own number, and on reading each element either replaces that default
 * or is created from it.
 */
#include "wavenotes.h"

#include "numtext.h"
#include "vqxmlcontrol.h"

namespace lumetra {

namespace {

constexpr std::string_view kRoot = "Tips";

std::string NoteName(int n)
{
    return "strWaveTipDatas" + FormatInt(n);
}

} // namespace

void WaveNotes::SetDefaults()
{
    // Note n defaults to the text of n, so note 5 is "5".
    for (int n = 0; n < kWaveCount; ++n)
        note[static_cast<size_t>(n)] = FormatInt(n);
}

std::filesystem::path NotesFilePath(const std::filesystem::path& programFolder)
{
    return programFolder / "WaveTips.xml";
}

void ReadNotesFile(const std::filesystem::path& programFolder, WaveNotes& notes)
{
    // The helper passes a modified flag along with each element, so a missing element is created
    // from the note the struct already held.
    ReadDataFile(NotesFilePath(programFolder), kRoot, [&](CVQXmlControl& xml, XmlDocument& doc, bool& modified) {
        for (int n = 0; n < kWaveCount; ++n)
            xml.GetString(notes.note[static_cast<size_t>(n)], NoteName(n), doc, modified);
    });
}

bool WriteNotesFile(const std::filesystem::path& programFolder, const WaveNotes& notes)
{
    return WriteDataFile(NotesFilePath(programFolder), kRoot, [&](CVQXmlControl& xml, XmlDocument& doc) {
        for (int n = 0; n < kWaveCount; ++n)
            xml.SetString(notes.note[static_cast<size_t>(n)], NoteName(n), doc);
    });
}

} // namespace lumetra
