// The waveform notes and "WaveTips.xml" on a real folder.
#include "wavenotes.h"

#include "../support/files.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

using namespace lumetra;

namespace {

TEST(WaveNotes, FirstStartCreatesTheNumbersAndNotesSurviveARestart)
{
    testsupport::TempDir dir;
    WaveNotes notes;
    // Reading from an empty folder creates the notes file with each note holding its own number,
    // written in numeric order so that note 9 comes before note 10.
    ReadNotesFile(dir.path(), notes);
    const std::string file = testsupport::ReadAll(NotesFilePath(dir.path()));
    EXPECT_NE(file.find("<strWaveTipDatas0>0</strWaveTipDatas0>"), std::string::npos) << file;
    EXPECT_NE(file.find("<strWaveTipDatas31>31</strWaveTipDatas31>"), std::string::npos) << file;
    EXPECT_LT(file.find("strWaveTipDatas9>"), file.find("strWaveTipDatas10>"));

    // An empty note, XML special characters and non-ASCII text must all survive a write and a
    // fresh read, and an untouched note keeps its number.
    notes.note[3] = "";
    notes.note[7] = "Naht <A> & \"B\" 'C'";
    notes.note[31] = "焊缝 2 mm";
    ASSERT_TRUE(WriteNotesFile(dir.path(), notes));
    WaveNotes again;
    ReadNotesFile(dir.path(), again);
    EXPECT_EQ(again.note[3], "");
    EXPECT_EQ(again.note[7], "Naht <A> & \"B\" 'C'");
    EXPECT_EQ(again.note[31], "焊缝 2 mm");
    EXPECT_EQ(again.note[4], "4");
}

} // namespace
