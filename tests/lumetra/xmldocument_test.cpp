/*
 * Tests XmlDocument's cursor model and text handling, and CVQXmlControl's typed reads and writes
 * on top of it. XmlDocument keeps a current position: FindElem searches forward among siblings
 * from it, IntoElem and OutOfElem move a level down or up, and GetData, SetData and AddElem act at
 * that position, so calls depend on their order. CVQXmlControl's Get calls read a named child or
 * append it with the caller's value as a default and raise the modified flag, while its Set calls
 * write values and never touch the flag. Output uses tab indentation with no XML declaration, and
 * the data-file readers keep values that comments split.
 */
#include "vqxmlcontrol.h"
#include "wavedatafiles.h"
#include "users.h"
#include "xmldocument.h"
#include "../support/files.h"
#include "../support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace lumetra;

namespace {

using testsupport::ReadAll;

TEST(XmlDocument, PositionRules)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadBuffer("<R><A>1</A><B>2</B><A>3</A></R>"));
    // IntoElem needs a current element, which only a successful FindElem at the top gives.
    EXPECT_FALSE(doc.IntoElem()); // no current element yet
    ASSERT_TRUE(doc.FindElem("R"));
    ASSERT_TRUE(doc.IntoElem());
    ASSERT_TRUE(doc.FindElem("B"));
    ASSERT_TRUE(doc.FindElem("A")); // the A after B
    EXPECT_EQ(doc.GetData(), "3");
    EXPECT_FALSE(doc.FindElem("B")); // nothing after: position unchanged
    EXPECT_EQ(doc.GetData(), "3");
    // C is added after the current A, at the same level.
    doc.AddElem("C", "x");
    ASSERT_TRUE(doc.OutOfElem());
    EXPECT_FALSE(doc.OutOfElem());
    // A second OutOfElem at the top fails, and the output has no XML declaration.
    EXPECT_EQ(doc.ToString().find("<?xml"), std::string::npos);
    EXPECT_NE(doc.ToString().find("<A>3</A>\n\t<C>x</C>"), std::string::npos);
}

TEST(XmlDocument, EntitiesRoundTrip)
{
    XmlDocument doc;
    doc.AddElem("R", "");
    // SetData escapes all five special characters, and LoadBuffer turns the five named entities
    // back into them.
    doc.SetData(R"(<a & "b" 'c'>)");
    std::string text = doc.ToString();
    XmlDocument back;
    ASSERT_TRUE(back.LoadBuffer(text));
    ASSERT_TRUE(back.FindElem("R"));
    EXPECT_EQ(back.GetData(), R"(<a & "b" 'c'>)");
    ASSERT_TRUE(back.LoadBuffer("<R>&lt;&gt;&amp;&quot;&apos;</R>"));
    ASSERT_TRUE(back.FindElem("R"));
    EXPECT_EQ(back.GetData(), "<>&\"'");
}

// A text of blanks only is a value (a condition, a note) and reads back as
// written, through a real file.
TEST(XmlDocument, TextOfBlanksOnlyRoundTrips)
{
    testsupport::TempDir dir;
    const auto file = dir / "WaveTips.xml";
    const std::string texts[] = {"  ", " ", "\t", "\n", " a ", ""};
    CVQXmlControl xml;
    {
        XmlDocument doc;
        bool modified = false;
        xml.EnterRoot(doc, "Tips", modified);
        for (size_t i = 0; i < std::size(texts); ++i)
            xml.SetString(texts[i], "S" + std::to_string(i), doc);
        doc.OutOfElem();
        ASSERT_TRUE(doc.SaveFile(file));
    }
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(file));
    bool modified = false;
    xml.EnterRoot(doc, "Tips", modified);
    for (size_t i = 0; i < std::size(texts); ++i) {
        std::string value = "default";
        xml.GetString(value, "S" + std::to_string(i), doc, modified);
        EXPECT_EQ(value, texts[i]) << i;
    }
    // Every value was found, so no default was written and the flag stays false.
    EXPECT_FALSE(modified);

    // Blanks between elements are still layout, not text.
    ASSERT_TRUE(doc.LoadBuffer("<R>\n  <A>1</A>\n  <B> </B>\n</R>\n"));
    ASSERT_TRUE(doc.FindElem("R"));
    // Whitespace-only text between child elements is dropped on load and replaced by tab
    // indentation on output, while the single blank inside B is kept.
    EXPECT_EQ(doc.ToString(), "<R>\n\t<A>1</A>\n\t<B> </B>\n</R>\n");
}

// A hand-edited file whose value a comment, a processing instruction or a
// CDATA section splits: the value is all of its text, and a save writes it
// back as one text, the comment kept.
TEST(XmlDocument, ValueSplitByCommentsIsReadWholeAndWrittenAsOneText)
{
    const std::pair<const char*, const char*> cases[] = {
        {"<R><A>10<!-- ms -->0</A></R>", "100"},
        {"<R><A>1<?pi x?>2<![CDATA[3]]>4</A></R>", "1234"},
        {"<R><A><!-- empty --></A></R>", ""},
        {"<R><A>7</A></R>", "7"},
    };
    for (const auto& [xml, value] : cases) {
        XmlDocument doc;
        ASSERT_TRUE(doc.LoadBuffer(xml)) << xml;
        ASSERT_TRUE(doc.FindElem("R"));
        ASSERT_TRUE(doc.IntoElem());
        ASSERT_TRUE(doc.FindElem("A"));
        EXPECT_EQ(doc.GetData(), value) << xml;
        // SetData succeeds and the new text reads back both at once and after a reparse, whatever
        // nodes split the old text.
        ASSERT_TRUE(doc.SetData("55"));
        EXPECT_EQ(doc.GetData(), "55") << xml;
        XmlDocument back;
        ASSERT_TRUE(back.LoadBuffer(doc.ToString()));
        ASSERT_TRUE(back.FindElem("R"));
        ASSERT_TRUE(back.IntoElem());
        ASSERT_TRUE(back.FindElem("A"));
        EXPECT_EQ(back.GetData(), "55") << doc.ToString();
    }
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadBuffer("<R><A>10<!-- ms -->0</A></R>"));
    ASSERT_TRUE(doc.FindElem("R"));
    ASSERT_TRUE(doc.IntoElem());
    ASSERT_TRUE(doc.FindElem("A"));
    doc.SetData("100");
    // The new text is written before the kept comment.
    EXPECT_NE(doc.ToString().find("<A>100<!-- ms -->"), std::string::npos) << doc.ToString();
}

// The same through the program's files: the single shot's time in
// "Datas.xml" and a user's level in "User.xml" keep what the file says
// across a read and a save nobody edited.
TEST(XmlDocument, DataFilesKeepSplitValuesAcrossASave)
{
    testsupport::TempDir dir;
    testsupport::WriteAll(dir / "Datas.xml", "<Datas><iNewWaveNumber>3</iNewWaveNumber>"
                                             "<dMaxPower>500.000000</dMaxPower>"
                                             "<iMarkPointShootTime>10<!-- ms -->0</iMarkPointShootTime></Datas>");
    WaveTable table;
    // ReadSettings returns 0 on success, and the split "10<!-- ms -->0" reads as 100.
    ASSERT_EQ(ReadSettings(dir.path(), table), 0);
    EXPECT_EQ(static_cast<int>(table.iMarkPointShootTime), 100);
    ASSERT_EQ(WriteSettings(dir.path(), table), 0);
    WaveTable again;
    ASSERT_EQ(ReadSettings(dir.path(), again), 0);
    EXPECT_EQ(static_cast<int>(again.iMarkPointShootTime), 100);
    EXPECT_NE(ReadAll(dir / "Datas.xml").find("<iMarkPointShootTime>100<!-- ms -->"), std::string::npos)
        << ReadAll(dir / "Datas.xml");

    testsupport::WriteAll(dir / "User.xml", "<UserInfo><iUserCounts>1</iUserCounts>"
                                            "<UserIndex0>0<!-- admin -->4</UserIndex0>"
                                            "<strUserID0>a</strUserID0><strUserPassWord0>x</strUserPassWord0></UserInfo>");
    const std::string before = ReadAll(dir / "User.xml");
    UserTable users;
    // The level split as 0 and 4 joins to "04", read as 4, and survives a write and reread
    // unchanged.
    ReadUserFile(dir.path(), users);
    ASSERT_TRUE(WriteUserFile(dir.path(), users));
    UserTable back;
    ReadUserFile(dir.path(), back);
    EXPECT_EQ(back.users[0].level, users.users[0].level);
    EXPECT_EQ(back.users[0].level, 4) << before;
}

TEST(XmlDocument, BadInputGivesAnEmptyDocument)
{
    XmlDocument doc;
    // Mismatched tags, empty input, bytes that are not text, bad markup and an unknown entity each
    // leave the document empty, so FindElem finds nothing even after the earlier loads.
    for (const char* bad : {"<R><A>1</R>", "", "\xff\xfe\x00", "<<>>", "<R>&bogus;</R>"}) {
        doc.LoadBuffer(bad);
        EXPECT_FALSE(doc.FindElem("A")) << bad;
    }
}

TEST(VQXmlControl, ValueFormatsAndTheModifiedFlag)
{
    XmlDocument doc;
    CVQXmlControl xml;
    bool modified = false;
    // EnsureElem creates the missing root and raises modified.
    xml.EnsureElem(doc, "Datas", modified);
    ASSERT_TRUE(doc.IntoElem());
    EXPECT_TRUE(modified);
    int i = -5;
    double d = 1;
    float f = 2.5f;
    unsigned long ul = 4000000000UL;
    std::string s = "a<b";
    int b = 1;
    xml.GetInt(i, "I", doc, modified);
    xml.GetDouble(d, "D", doc, modified);
    xml.GetFloat(f, "F", doc, modified);
    xml.GetULong(ul, "U", doc, modified);
    xml.GetString(s, "S", doc, modified);
    xml.GetBool(b, "B", doc, modified);
    doc.OutOfElem();
    // Each missing value was appended with the caller's value: ints in decimal, doubles and floats
    // with six decimals, unsigned longs in full, strings escaped, and bools as TRUE.
    EXPECT_EQ(doc.ToString(), "<Datas>\n\t<I>-5</I>\n\t<D>1.000000</D>\n\t<F>2.500000</F>\n\t<U>4000000000</U>\n"
                              "\t<S>a&lt;b</S>\n\t<B>TRUE</B>\n</Datas>\n");

    // A writer updating the same values gives the same text.
    XmlDocument doc2;
    ASSERT_TRUE(doc2.LoadBuffer(doc.ToString()));
    std::string before = doc2.ToString();
    modified = false;
    // On a root that already exists EnsureElem leaves modified false.
    xml.EnsureElem(doc2, "Datas", modified);
    doc2.IntoElem();
    xml.SetInt(-5, "I", doc2);
    xml.SetDouble(1, "D", doc2);
    xml.SetFloat(2.5f, "F", doc2);
    xml.SetULong(4000000000UL, "U", doc2);
    xml.SetString("a<b", "S", doc2);
    xml.SetBool(1, "B", doc2);
    EXPECT_FALSE(modified);
    // Set calls that write the text already present leave the output identical.
    EXPECT_EQ(doc2.ToString(), before);
}

TEST(VQXmlControl, ReadingOddValues)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadBuffer("<Datas><I>12abc</I><D>x</D><B>true</B><B2>TRUE</B2><S></S></Datas>"));
    CVQXmlControl xml;
    bool modified = false;
    xml.EnsureElem(doc, "Datas", modified);
    doc.IntoElem();
    int i = 0, b = 1, b2 = 0;
    double d = 7;
    std::string s = "default";
    xml.GetInt(i, "I", doc, modified);
    xml.GetDouble(d, "D", doc, modified);
    xml.GetBool(b, "B", doc, modified);
    xml.GetBool(b2, "B2", doc, modified);
    xml.GetString(s, "S", doc, modified);
    // Values that are present never count as a change, however odd they are.
    EXPECT_FALSE(modified);
    // "12abc" reads its leading digits, a double that is no number reads 0, only upper-case TRUE
    // is true, and an empty element gives an empty string rather than the default.
    EXPECT_EQ(i, 12);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(b2, 1);
    EXPECT_EQ(s, "");
}

TEST(VQXmlControl, ValueStandingBeforeThePreviousOneIsAppendedAgain)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadBuffer("<Datas><B>2</B><A>1</A></Datas>"));
    CVQXmlControl xml;
    bool modified = false;
    xml.EnsureElem(doc, "Datas", modified);
    doc.IntoElem();
    int a = 0, b = 9;
    // GetInt searches forward from the previous value's element, so B, standing before A, is not
    // found after A is read. It is appended with the default 9, leaving two B elements.
    xml.GetInt(a, "A", doc, modified);
    xml.GetInt(b, "B", doc, modified);
    doc.OutOfElem();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 9);
    EXPECT_TRUE(modified);
    EXPECT_EQ(doc.ToString(), "<Datas>\n\t<B>2</B>\n\t<A>1</A>\n\t<B>9</B>\n</Datas>\n");
}

TEST(DataDocument, UnreadableFileIsMovedAsideNotLost)
{
    testsupport::TempDir dir;
    auto file = dir / "VQ.xml";
    std::ofstream(file) << "<PowerCur><bWavePowerCurEnable>TRUE</bWave";
    XmlDocument doc;
    // An unparsable file is renamed to a name starting "VQ.xml.unreadable-" with its bytes
    // unchanged, and the document is left empty.
    OpenDataDocument(doc, file);
    EXPECT_FALSE(std::filesystem::exists(file));
    int kept = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(e.path().filename().string().rfind("VQ.xml.unreadable-", 0), 0u);
        EXPECT_EQ(ReadAll(e.path()), "<PowerCur><bWavePowerCurEnable>TRUE</bWave");
        ++kept;
    }
    // The renamed file is the only entry left in the folder.
    EXPECT_EQ(kept, 1);
    EXPECT_FALSE(doc.FindElem("PowerCur"));
}

} // namespace
