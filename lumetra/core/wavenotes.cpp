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
    for (int n = 0; n < kWaveCount; ++n)
        note[static_cast<size_t>(n)] = FormatInt(n);
}

std::filesystem::path NotesFilePath(const std::filesystem::path& programFolder)
{
    return programFolder / "WaveTips.xml";
}

void ReadNotesFile(const std::filesystem::path& programFolder, WaveNotes& notes)
{
    XmlDocument doc;
    const auto file = NotesFilePath(programFolder);
    OpenDataDocument(doc, file);
    CVQXmlControl xml;
    bool modified = false;
    xml.EnterRoot(doc, kRoot, modified);
    for (int n = 0; n < kWaveCount; ++n)
        xml.GetString(notes.note[static_cast<size_t>(n)], NoteName(n), doc, modified);
    doc.OutOfElem();
    if (modified)
        doc.SaveFile(file);
}

bool WriteNotesFile(const std::filesystem::path& programFolder, const WaveNotes& notes)
{
    XmlDocument doc;
    const auto file = NotesFilePath(programFolder);
    OpenDataDocument(doc, file);
    CVQXmlControl xml;
    bool modified = false;
    xml.EnterRoot(doc, kRoot, modified);
    for (int n = 0; n < kWaveCount; ++n)
        xml.SetString(notes.note[static_cast<size_t>(n)], NoteName(n), doc);
    doc.OutOfElem();
    return doc.SaveFile(file);
}

} // namespace lumetra
