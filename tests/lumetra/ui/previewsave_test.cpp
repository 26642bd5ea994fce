// The preview box and the window's save buttons.
#include "uitest.h"

#include "wavedatafiles.h"

#include <QFontMetricsF>
#include <QImage>
#include <QRadioButton>

namespace {

using uitest::WindowTest;

// Gathers the text of every label in drawing order, so a whole drawing can be compared with one
// vector, the two axis names first.
std::vector<std::string> Labels(const lumetra::PreviewDrawing& d)
{
    std::vector<std::string> texts;
    for (const auto& label : d.labels)
        texts.push_back(label.text);
    return texts;
}

// The labels as the box's own font draws them: inside the box, and no two
// of one axis on one another, for a long waveform and a large power too.
TEST_F(WindowTest, PreviewLabelsOfLongWaveformsAreReadableAndInsideTheBox)
{
    Start();
    // Three cases: a very long pulse, a power above the 200 W default with the maximum raised to
    // 20000 W, and a short pulse as the plain case.
    for (const auto& [ms, watts] : {std::pair{20000000.0, 100.0}, std::pair{1320.0, 13200.0},
                                    std::pair{80.0, 100.0}}) {
        SCOPED_TRACE(std::to_string(ms) + " ms " + std::to_string(watts) + " W");
        // Raised before the rows are set so that the 13200 W case stays within the limit.
        window->Data().waves.dMaxPower = 20000;
        SetRows({Row("SPT", ms, watts), Row("STOP")});
        Click(1057);
        QWidget* box = Find(1058);
        // Each label is measured with the box's own font, because the drawing holds only a label's
        // top-left point and not its size.
        const QFontMetricsF fm(box->font());
        const lumetra::PreviewDrawing& d = window->LastDrawing();
        std::vector<QRectF> time, powers;
        // Index 2 onward skips the two axis names, "T" and "P", which the next test shows as the
        // first two labels.
        for (size_t i = 2; i < d.labels.size(); ++i) {
            const QString text = QString::fromStdString(d.labels[i].text);
            // Text width and font height give the rectangle the text actually covers on screen.
            const QRectF r(d.labels[i].topLeft.x, d.labels[i].topLeft.y, fm.horizontalAdvance(text), fm.height());
            EXPECT_TRUE(QRectF(0, 0, box->width(), box->height()).contains(r)) << text.toStdString();
            (text.endsWith("w") ? powers : time).push_back(r);
        }
        // At least two time labels, so the axis is marked at both ends and not just at zero.
        EXPECT_GE(time.size(), 2u);
        // Labels are compared only within one axis, so a time label that touches a power label
        // near the corner is allowed.
        for (const auto* axis : {&time, &powers})
            for (size_t a = 0; a < axis->size(); ++a)
                for (size_t b = a + 1; b < axis->size(); ++b)
                    EXPECT_FALSE((*axis)[a].intersects((*axis)[b]));
        // Power labels stand to the left of the drawing's origin, so none of them reaches into the
        // plot.
        for (const QRectF& r : powers)
            EXPECT_LE(r.right(), d.origin.x);
    }
}

class SaveTest : public WindowTest {
protected:
    // SPT 10 ms 100 W, WAIT 20 ms, SPR 2 W/ms to 0 W, then `last` (if any)
    // at QCW `frequency` Hz with 200 W maximum power.
    void Example(const char* frequency, bool withStop = true)
    {
        // Rows for a pulse of 10 + 20 + 100/2 = 80 ms, since the ramp falls 2 W each ms from 100 W
        // to 0.
        std::vector<lumetra::WaveCommand> rows = {Row("SPT", 10, 100), Row("WAIT", 20, 100), Row("SPR", 2, 0)};
        if (withStop)
            rows.push_back(Row("STOP"));
        SetRows(rows);
        // Radio 1046 is the one checked after the reload, which is how the saved mode carries
        // over.
        Click(1046);
        Find<QLineEdit>(1053)->setText(frequency);
        Find<QLineEdit>(1040)->setText("200");
    }
};

TEST_F(WindowTest, RefreshDrawsTheExampleAndShowsItsEnergy)
{
    Start();
    // The same rows as SaveTest::Example, so the 80 ms width and its 1000/80 = 12.5 Hz ceiling
    // apply here too.
    SetRows({Row("SPT", 10, 100), Row("WAIT", 20, 100), Row("SPR", 2, 0), Row("STOP")});
    Click(1057);
    EXPECT_EQ(Text(1056), "5");
    EXPECT_DOUBLE_EQ(Wave().dEnergy, 5);
    // 10 ms SPT + 20 ms WAIT + 50 ms ramp (100 W at 2 W/ms) = 80 ms.
    EXPECT_DOUBLE_EQ(window->LastPreview().pulseWidthMs, 80);
    EXPECT_DOUBLE_EQ(window->LastPreview().frequencyLimitHz, 12.5);
    // The 80 ms axis is split into five steps of 16 ms, and the 100 W axis into five steps of 20
    // W.
    EXPECT_EQ(Labels(window->LastDrawing()),
              (std::vector<std::string>{"T", "P", "0ms", "16ms", "32ms", "48ms", "64ms", "80ms", "0w", "20w", "40w",
                                        "60w", "80w", "100w"}));

    // What the box shows: its colour, a black frame and the red curve.
    QWidget* box = Find(1058);
    // The box is grabbed as drawn, so colour checks go against real pixels and not against the
    // drawing record.
    QImage image = box->grab().toImage();
    // Five pixels below the top edge, in the middle, the frame has been passed and the background
    // colour shows.
    EXPECT_EQ(image.pixelColor(box->width() / 2, 5), QColor(239, 228, 176));
    EXPECT_EQ(image.pixelColor(0, box->height() / 2), QColor(Qt::black));
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            red += image.pixelColor(x, y) == QColor(250, 0, 0) ? 1 : 0;
    // More than 100 pixels in the exact curve colour means the curve was drawn, not just a point
    // or two of it.
    EXPECT_GT(red, 100);
}

TEST_F(WindowTest, ShortListsShowTheTimeAxisInMicroseconds)
{
    Start();
    SetRows({Row("SPT", 0.4, 50), Row("STOP")});
    Click(1057);
    const lumetra::PreviewDrawing& d = window->LastDrawing();
    // A list of only 0.4 ms switches the time axis to microseconds.
    EXPECT_TRUE(d.microseconds);
    std::vector<std::string> labels = Labels(d);
    // 0.4 ms = 400 us, split into five steps of 80 us; slicing from index 2 skips "T" and "P".
    EXPECT_EQ(std::vector<std::string>(labels.begin() + 2, labels.begin() + 8),
              (std::vector<std::string>{"0us", "80us", "160us", "240us", "320us", "400us"}));
}

TEST_F(SaveTest, SaveRefusalsShowTheirMessagesAndWriteNothing)
{
    Start();
    // Wave file 0 is read before each refusal, so each one can be shown to leave it byte for byte
    // unchanged.
    const std::string before = uitest::ReadFile(lumetra::WaveFilePath(dir.path(), 0));

    Example("10");
    // 90 W as the maximum, below the 100 W the SPT row asks for, gives M17.
    Find<QLineEdit>(1040)->setText("90");
    Click(1034);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M17"}));

    sink.shown.clear();
    // 20 Hz is above the 12.5 Hz this 80 ms pulse allows, so 1042 refuses it with M21, which gives
    // the width and the limit.
    Example("20");
    Click(1042);
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_EQ(sink.shown[0], "M21  脉宽为：0.080000s   频率为它的倒数  即频率为：12.500000Hz  频率可设置范围为：0 至 "
                             "12.500000Hz");
    EXPECT_EQ(uitest::ReadFile(lumetra::WaveFilePath(dir.path(), 0)), before);
    // No snapshot CSV in WaveLog means neither refusal got as far as the logs.
    EXPECT_TRUE(uitest::FilesIn(dir / "WaveLog", ".csv").empty());
}

TEST_F(SaveTest, MissingStopIsAppendedThenTheSecondSaveWritesEverything)
{
    Start();
    // After clicking 1005, the save lands in wave file 5, and the next start shows 5 in 1044.
    Click(1005);
    Example("10", false);
    Click(1034);
    // The first save only appends STOP and shows M22; it writes no file, as the empty WaveLog
    // below confirms.
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M22"}));
    ASSERT_EQ(List()->rowCount(), 4);
    // The appended row is numbered after the three rows given, with NULL in both value columns.
    EXPECT_EQ(RowTexts(3), (QStringList{"4", "STOP", "NULL", "NULL"}));
    // The fields were committed before the STOP check, so the rebuild keeps them.
    EXPECT_EQ(Text(1053), "10");
    EXPECT_TRUE(Find<QRadioButton>(1046)->isChecked());
    EXPECT_TRUE(uitest::FilesIn(dir / "WaveLog", ".csv").empty());

    sink.shown.clear();
    Click(1034);
    // The second save, now that STOP is present, goes through without any message.
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_EQ(Find<QPushButton>(1034)->text(), "Saved");
    EXPECT_EQ(Text(1056), "5");

    const std::string wave = uitest::ReadFile(lumetra::WaveFilePath(dir.path(), 5));
    // Four commands, STOP included, and the frequency are written with six decimals.
    EXPECT_NE(wave.find("<iCommandCountsGroup>4<"), std::string::npos);
    EXPECT_NE(wave.find("<dForeQunecyGroup>10.000000<"), std::string::npos);
    // The maximum power goes to Datas.xml and not to the wave file.
    EXPECT_NE(uitest::ReadFile(dir / "Datas.xml").find("<dMaxPower>200.000000<"), std::string::npos);
    const std::string snapshot = uitest::ReadFile(dir / "WaveLog" / "Wave5.csv");
    // The snapshot lists the mode, then each row as number-command-values with two decimals; WAIT
    // shows only its time and STOP shows none.
    EXPECT_NE(snapshot.find("波形内容=QCW;1-SPT-10.00-100.00;2-WAIT-20.00;3-SPR-2.00-0.00;4-STOP"), std::string::npos);
    // Exactly one WaveChange text file and one WaveModifylog CSV are written per successful save.
    EXPECT_EQ(uitest::FilesIn(dir / "WaveChange", ".txt").size(), 1u);
    auto modified = uitest::FilesIn(dir / "WaveModifylog", ".csv");
    ASSERT_EQ(modified.size(), 1u);
    EXPECT_NE(uitest::ReadFile(modified[0]).find("波形号=5"), std::string::npos);

    // The next start shows what was saved.
    Start();
    EXPECT_EQ(Text(1044), "5");
    EXPECT_EQ(List()->rowCount(), 4);
    EXPECT_EQ(RowTexts(0), (QStringList{"1", "SPT", "10.00(ms)", "100.00(w)"}));
    EXPECT_EQ(Text(1053), "10");
    EXPECT_EQ(Text(1040), "200");
}

TEST_F(SaveTest, SamePowerTwiceWarnsAndStillSaves)
{
    Start();
    // Two SPT rows back to back with the same 50 W give warning M19; a CSV appears, so the save
    // still happens.
    SetRows({Row("SPT", 10, 50), Row("SPT", 10, 50), Row("STOP")});
    Find<QLineEdit>(1040)->setText("200");
    Click(1034);
    EXPECT_EQ(sink.shown, (std::vector<std::string>{"M19"}));
    EXPECT_EQ(uitest::FilesIn(dir / "WaveLog", ".csv").size(), 1u);

    // With a frequency the pulse does not allow it is not saved, and only
    // that is said.
    const std::string before = uitest::ReadFile(lumetra::WaveFilePath(dir.path(), 0));
    sink.shown.clear();
    // TypeOver and ClickOn go through real input events, so the field's edit handling runs as it
    // would for an operator.
    uitest::TypeOver(Find<QLineEdit>(1053), "1000");
    uitest::ClickOn(Find(1034));
    ASSERT_EQ(sink.shown.size(), 1u);
    // rfind with position 0 checks only that the message begins with "M21"; the rest holds the
    // list's numbers.
    EXPECT_EQ(sink.shown[0].rfind("M21", 0), 0u) << sink.shown[0];
    EXPECT_EQ(uitest::ReadFile(lumetra::WaveFilePath(dir.path(), 0)), before);
}

} // namespace

namespace {

TEST_F(SaveTest, NumberFieldsRefuseTextThatIsNotANumberInsteadOfAlteringIt)
{
    Start();
    const std::string before = uitest::ReadFile(lumetra::WaveFilePath(dir.path(), 0));
    Example("10");
    // The field keeps exactly what was typed, the save names it and stops.
    for (const char* typed : {"-5", "1,5", "1e400", "", "abc", "12Hz"}) {
        SCOPED_TRACE(typed);
        sink.shown.clear();
        Find<QLineEdit>(1053)->setText(typed);
        Click(1034);
        EXPECT_EQ(Text(1053), typed);
        // M43 is followed by the field's resource name and then the text exactly as typed; for the
        // empty case it ends in a space.
        EXPECT_EQ(sink.shown, std::vector<std::string>{std::string("M43 IDC_STATIC_QCWFREQ ") + typed});
        EXPECT_EQ(uitest::ReadFile(lumetra::WaveFilePath(dir.path(), 0)), before);
    }
    // The download stops the same way, before the card.
    sink.shown.clear();
    Find<QLineEdit>(1040)->setText("-200");
    Find<QLineEdit>(1053)->setText("10");
    // 1032 checks its fields the same way, so a negative maximum power stops it with the same M43
    // form.
    Click(1032);
    EXPECT_EQ(sink.shown, std::vector<std::string>{"M43 IDC_STATIC_MAXPOWER -200"});
    EXPECT_EQ(uitest::ReadFile(lumetra::WaveFilePath(dir.path(), 0)), before);

    // Blanks around a number are fine.
    sink.shown.clear();
    // Spaces at both ends are stripped before parsing, and the value is stored as 200.
    Find<QLineEdit>(1040)->setText(" 200 ");
    Click(1034);
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_NE(uitest::ReadFile(dir / "Datas.xml").find("<dMaxPower>200.000000<"), std::string::npos);
}

TEST_F(SaveTest, AFileThatCannotBeWrittenIsNamedAndNothingClaimsTheSave)
{
    Start();
    Example("10");
    const std::filesystem::path file = lumetra::WaveFilePath(dir.path(), 0);
    // Putting a directory where the wave file should be makes the write fail while the path stays
    // the same.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    Click(1034);
    EXPECT_EQ(sink.shown, std::vector<std::string>{"M38 " + file.string()});
    // The button keeps its initial caption and does not change to "Saved".
    EXPECT_EQ(Find<QPushButton>(1034)->text(), "IDC_SAVE_BUTTON");
    EXPECT_TRUE(uitest::FilesIn(dir / "WaveLog", ".csv").empty());
    // Any WaveChange log present must not mention a wave number, so no change was logged for the
    // failed save.
    for (const auto& log : uitest::FilesIn(dir / "WaveChange", ".txt"))
        EXPECT_EQ(uitest::ReadFile(log).find("波形号"), std::string::npos);
    // Once the file can be written again the same save goes through.
    std::filesystem::remove(file);
    sink.shown.clear();
    Click(1034);
    EXPECT_TRUE(sink.shown.empty());
    EXPECT_EQ(Find<QPushButton>(1034)->text(), "Saved");
}

} // namespace
