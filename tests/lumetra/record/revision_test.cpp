/*
 * Tests the canonical revision text of a wave program. RevisionText turns the rows plus the
 * maximum power and correction into text. ParseRevisionText reads that text back into row cells
 * and named parameters, and CompareRevisions marks which cells and parameters differ between two
 * parsed revisions.
 */
#include "revision.h"

#include <gtest/gtest.h>

using namespace lumetra;

namespace {

// Row 1's condition holds a pipe, a backslash and a newline, so the text must escape them and the
// parse must restore them exactly.
WaveProgram Example()
{
    WaveProgram w;
    w.iCommandCounts = 3;
    w.rows[0] = {1, "NULL", "SPT", 20, "", 150};
    w.rows[1] = {2, "NULL", "IN", 0, "high|lev\\el\n", 0};
    w.rows[2] = {3, "NULL", "STOP", 0, "", 0};
    return w;
}

TEST(Revision, TextIsCanonicalAndReadsBackCellForCell)
{
    const WaveProgram w = Example();
    const std::string text = RevisionText(w, 200, 100);
    EXPECT_EQ(text, RevisionText(Example(), 200, 100));
    EXPECT_NE(text, RevisionText(w, 201, 100)); // the maximum power shapes the levels too
    // Numbers appear with six decimals, and the empty condition stays an empty cell between two
    // pipes.
    EXPECT_NE(text.find("row=1|SPT|20.000000||150.000000\n"), std::string::npos) << text;
    RevisionContent c;
    ASSERT_TRUE(ParseRevisionText(text, c));
    ASSERT_EQ(c.rows.size(), 3u);
    EXPECT_EQ(c.rows[1][3], "high|lev\\el\n");
    EXPECT_EQ(c.parameters.front().first, "dMaxPower");
    // A row with too few cells is refused, and so is a text without a final newline.
    EXPECT_FALSE(ParseRevisionText("row=1|2\n", c));
    EXPECT_FALSE(ParseRevisionText("no line end", c));
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Revision, ComparisonMarksTheCellsThatDiffer)
{
    WaveProgram a = Example();
    WaveProgram b = Example();
    // Row 0's second parameter changes, which is cell 4 of that row. b also gains a fourth row,
    // and its correction drops from 100 to 90.
    b.rows[0].dParameterTwo = 160;
    b.iCommandCounts = 4;
    b.rows[3] = {4, "NULL", "STOP", 0, "", 0};
    RevisionContent left, right;
    ASSERT_TRUE(ParseRevisionText(RevisionText(a, 200, 100), left));
    ASSERT_TRUE(ParseRevisionText(RevisionText(b, 200, 90), right));
    const auto lines = CompareRevisions(left, right);
    int changedParameters = 0;
    std::vector<const RevisionCompareLine*> rows;
    for (const auto& l : lines) {
        if (l.isRow)
            rows.push_back(&l);
        else if (l.changed[0])
            ++changedParameters;
    }
    EXPECT_EQ(changedParameters, 1); // the correction
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]->changed, (std::array<bool, 5>{false, false, false, false, true}));
    EXPECT_EQ(rows[1]->changed, (std::array<bool, 5>{}));
    EXPECT_TRUE(rows[3]->onlyRight);
}

} // namespace
