/*
 * Builds the wobble-program editor: a program selector, five figure radios, four numeric edits and
 * a save button, and below them a control-mode pair and a start/stop button for the head's test
 * run. Changing the selection reloads values_ from ini_ and redisplays it through ShowValues.
 * Every edit's textChanged runs FilterEdit, which rewrites the text through a filter and keeps the
 * cursor where the operator was typing. Save calls TakeValues, which copies the edits into values_
 * only when all four parse, and then calls SaveAndDownloadWobbleProgram. The mode and start/stop
 * buttons hand control_ to the head functions and refresh the caption only when those report
 * success.
 */
#include "programeditdlg.h"

#include "cardlink.h"
#include "fieldcheck.h"
#include "fieldexchange.h"
#include "languagetext.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <optional>

namespace lumetra {

namespace {

// The editor's built-in texts and the keys that translate them.
constexpr BuiltInText kEditGroup = {"DLG_TEXT_COM_135", "程序编辑"};
constexpr BuiltInText kProgramLabel = {"DLG_TEXT_COM_136", "当前编辑的程序号"};
constexpr BuiltInText kFigureLabel = {"DLG_TEXT_COM_137", "摆动方式选择"};
constexpr BuiltInText kAmplitudeLabel = {"DLG_TEXT_COM_138", "摆动幅度(mm)"};
constexpr BuiltInText kFrequencyLabel = {"DLG_TEXT_COM_139", "频率(Hz)"};
constexpr BuiltInText kXScaleLabel = {"DLG_TEXT_COM_140", "X比例(%)"};
constexpr BuiltInText kYScaleLabel = {"DLG_TEXT_COM_141", "Y比例(%)"};
constexpr BuiltInText kSaveButton = {"DLG_TEXT_COM_142", "保存并下发"};
constexpr BuiltInText kPreviewGroup = {"DLG_TEXT_COM_143", "内控预览"};
constexpr BuiltInText kInternalRadio = {"DLG_TEXT_COM_144", "内控"};
constexpr BuiltInText kExternalRadio = {"DLG_TEXT_COM_145", "外控"};
constexpr BuiltInText kSetButton = {"DLG_TEXT_COM_146", "设定"};
constexpr BuiltInText kStartCaption = {"DLG_TEXT_COM_147", "启动"};
constexpr BuiltInText kStopCaption = {"DLG_TEXT_COM_148", "停止"};
constexpr BuiltInText kModeLabel = {"DLG_TEXT_COM_149", "控制模式"};
constexpr BuiltInText kStartStopLabel = {"DLG_TEXT_COM_150", "启动/停止"};
constexpr BuiltInText kNote = {"DLG_TEXT_COM_151", "注：内控程序号为当前编辑的程序号"};
constexpr BuiltInText kExitButton = {"DLG_TEXT_COM_152", "退出"};

// Every caption in the dialog goes through ShownText, so the dialog shows whatever ShownText
// returns for each key and built-in text.
QString Say(const BuiltInText& text)
{
    return QString::fromStdString(ShownText(text));
}

// Only a label given an id gets an object name. The default of -1 leaves the name empty, so in
// this dialog only the start/stop label, 1081, is named.
QLabel* Label(QWidget* parent, const BuiltInText& text, int id = -1)
{
    auto* label = new QLabel(Say(text), parent);
    if (id >= 0)
        label->setObjectName(QString::number(id));
    return label;
}

// The numeric id becomes the edit's object name, and its width is capped at 90 pixels.
QLineEdit* Edit(QWidget* parent, int id)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::number(id));
    edit->setMaximumWidth(90);
    return edit;
}

// Auto-default is turned off here so that a focused button does not become the dialog's default.
// The constructor turns it back on only for save.
QPushButton* Button(QWidget* parent, int id, const BuiltInText& text)
{
    auto* button = new QPushButton(Say(text), parent);
    button->setObjectName(QString::number(id));
    button->setAutoDefault(false);
    return button;
}

// One wobble figure: the object name of its radio, the short symbol shown on the radio, and the
// translatable name used as its tooltip.
struct Figure {
    int id;
    const char* caption;
    BuiltInText name;
};
// Order matters. The index in this array becomes the button id in type_, and that id is compared
// with values_.Type and stored into it, so entry 0 is type 0.
constexpr std::array<Figure, 5> kFigures = {{
    {1045, "O", {"DLG_TEXT_COM_153", "圆形"}},
    {1046, "—", {"DLG_TEXT_COM_154", "横线"}},
    {1047, " |", {"DLG_TEXT_COM_155", "竖线"}},
    {1048, "8", {"DLG_TEXT_COM_156", "8字形"}},
    {1049, "∞", {"DLG_TEXT_COM_157", "倒8字形"}},
}};

// Where the cursor goes after a correction: it stays where it was when the
// correction lies behind it, and moves back by what was taken out before
// it otherwise, so typing goes on where the operator typed.
int CursorAfterCorrection(const QString& before, const QString& after, int cursor)
{
    // Counts the leading characters that both texts share; the filter's change begins at the first
    // mismatch.
    int common = 0;
    while (common < before.size() && common < after.size() && before[common] == after[common])
        ++common;
    // A cursor inside the unchanged prefix keeps its place. For example, going from "12a3" to
    // "123" gives common 2, so a cursor at 2 stays at 2.
    if (cursor <= common)
        return cursor;
    // Otherwise the cursor shifts back by the net number of characters lost and is clamped to the
    // range from common to the new length. With "12a3" becoming "123" and the cursor at 3, just
    // after the "a", removed is 1, so the cursor lands at 2, where the "a" was.
    const int removed = static_cast<int>(before.size() - after.size());
    return std::clamp(cursor - removed, common, static_cast<int>(after.size()));
}

} // namespace

// Builds both group boxes and the exit row and connects the signals. Only then does it load
// program 0, the focal length and the head's state, and show them once.
ProgramEdit::ProgramEdit(CardLink& link, MessageSink& messages, const QString& title, QWidget* parent)
    : QDialog(parent), link_(link), messages_(messages)
{
    setObjectName(QStringLiteral("144"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(title);

    // Program editing.
    auto* edit = new QGroupBox(Say(kEditGroup), this);
    auto* editGrid = new QGridLayout(edit);
    program_ = new QComboBox(edit);
    program_->setObjectName(QStringLiteral("1000"));
    // One entry per program, shown as "-0-", "-1-" and so on. The combo index is the program
    // number that Selection returns.
    for (int n = 0; n < kWobbleProgramCount; ++n)
        program_->addItem(QStringLiteral("-%1-").arg(n));
    editGrid->addWidget(Label(edit, kProgramLabel), 0, 0);
    editGrid->addWidget(program_, 0, 1);

    type_ = new QButtonGroup(this);
    auto* figures = new QHBoxLayout;
    for (size_t i = 0; i < kFigures.size(); ++i) {
        auto* radio = new QRadioButton(QString::fromUtf8(kFigures[i].caption), edit);
        radio->setObjectName(QString::number(kFigures[i].id));
        radio->setToolTip(Say(kFigures[i].name));
        // The button id is the array index, not the object name, so checkedId() gives the figure
        // type directly, or -1 when no figure is checked.
        type_->addButton(radio, static_cast<int>(i));
        figures->addWidget(radio);
    }
    figures->addStretch(1);
    editGrid->addWidget(Label(edit, kFigureLabel), 1, 0);
    editGrid->addLayout(figures, 1, 1, 1, 3);

    amplitude_ = Edit(edit, 1033);
    frequency_ = Edit(edit, 1042);
    xScale_ = Edit(edit, 1019);
    yScale_ = Edit(edit, 1022);
    editGrid->addWidget(Label(edit, kAmplitudeLabel), 2, 0);
    editGrid->addWidget(amplitude_, 2, 1);
    editGrid->addWidget(Label(edit, kFrequencyLabel), 2, 2);
    editGrid->addWidget(frequency_, 2, 3);
    editGrid->addWidget(Label(edit, kXScaleLabel), 3, 0);
    editGrid->addWidget(xScale_, 3, 1);
    editGrid->addWidget(Label(edit, kYScaleLabel), 3, 2);
    editGrid->addWidget(yScale_, 3, 3);

    auto* save = Button(edit, 1, kSaveButton);
    // Save is the only auto-default button and the dialog's default, so pressing Enter in an edit
    // saves.
    save->setAutoDefault(true);
    save->setDefault(true);
    auto* saveRow = new QHBoxLayout;
    saveRow->addStretch(1);
    saveRow->addWidget(save);
    editGrid->addLayout(saveRow, 4, 0, 1, 4);

    // Internal test run.
    auto* preview = new QGroupBox(Say(kPreviewGroup), this);
    auto* previewGrid = new QGridLayout(preview);
    mode_ = new QButtonGroup(this);
    auto* internal = new QRadioButton(Say(kInternalRadio), preview);
    internal->setObjectName(QStringLiteral("1051"));
    auto* external = new QRadioButton(Say(kExternalRadio), preview);
    external->setObjectName(QStringLiteral("1052"));
    // Internal is id 0 and external is id 1. Elsewhere, a checkedId() of 1 maps to mode 1 and
    // anything else, including no check at all, maps to mode 0.
    mode_->addButton(internal, 0);
    mode_->addButton(external, 1);
    auto* setMode = Button(preview, 1001, kSetButton);
    startStop_ = Button(preview, 1010, kStartCaption);
    previewGrid->addWidget(Label(preview, kModeLabel), 0, 0);
    previewGrid->addWidget(internal, 0, 1);
    previewGrid->addWidget(external, 0, 2);
    previewGrid->addWidget(setMode, 0, 3);
    previewGrid->addWidget(Label(preview, kStartStopLabel, 1081), 1, 0);
    previewGrid->addWidget(startStop_, 1, 3);
    previewGrid->addWidget(Label(preview, kNote), 2, 0, 1, 4);

    auto* exit = Button(this, 2, kExitButton);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(exit);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(edit);
    layout->addWidget(preview);
    layout->addLayout(buttons);

    // A change of selection reloads that program. Connecting this after the items are added keeps
    // the additions from triggering it.
    connect(program_, &QComboBox::currentIndexChanged, this, &ProgramEdit::OnProgramChanged);
    connect(save, &QPushButton::clicked, this, &ProgramEdit::OnSave);
    connect(setMode, &QPushButton::clicked, this, &ProgramEdit::OnSetMode);
    connect(startStop_, &QPushButton::clicked, this, &ProgramEdit::OnStartStop);
    connect(exit, &QPushButton::clicked, this, &QDialog::reject);
    // Each setText inside FilterEdit fires textChanged again, and the nested call returns at once
    // when the filter leaves its own output unchanged. Only the two scale edits pass true, so only
    // they tell the operator what was removed.
    connect(amplitude_, &QLineEdit::textChanged, this,
            [this] { FilterEdit(amplitude_, FilterAmplitudeText, false); });
    connect(frequency_, &QLineEdit::textChanged, this,
            [this] { FilterEdit(frequency_, FilterFrequencyText, false); });
    connect(xScale_, &QLineEdit::textChanged, this, [this] { FilterEdit(xScale_, FilterScaleText, true); });
    connect(yScale_, &QLineEdit::textChanged, this, [this] { FilterEdit(yScale_, FilterScaleText, true); });

    // Initialisation: program 0, the focal length, the head's state.
    program_->blockSignals(true);
    // Signals are blocked so that OnProgramChanged does not run here. Program 0 is read explicitly
    // below, after control_ has been queried, and ShowValues then runs once.
    program_->setCurrentIndex(0);
    program_->blockSignals(false);
    // ini_ supplies program 0 and the focal length. focalLength_ is only passed on to
    // SaveAndDownloadWobbleProgram.
    values_ = ReadWobbleProgram(ini_, 0);
    focalLength_ = ReadFocalLength(ini_);
    // Queries the head into control_ before ShowValues and ShowRunning read controlMode and
    // running from it.
    QueryWobbleHeadStatus(link_, control_);
    ShowValues();
    ShowRunning();
    amplitude_->setFocus();
}

int ProgramEdit::Selection() const
{
    // The combo index is the program number; it is -1 only when the combo has no current item.
    return program_->currentIndex();
}

void ProgramEdit::ShowValues()
{
    // showing_ stays true while the fields are filled, so the FilterEdit calls these setText calls
    // trigger correct the text without a message.
    showing_ = true;
    // A type the head does not know leaves every figure unchecked.
    type_->setExclusive(false);
    // Exclusivity is turned off first because an exclusive group does not let its checked button
    // be unchecked directly. Each button is then set to whether its id equals values_.Type.
    for (QAbstractButton* b : type_->buttons())
        b->setChecked(type_->id(b) == values_.Type);
    type_->setExclusive(true);
    amplitude_->setText(FormatDoubleField(values_.DIA));
    frequency_->setText(FormatIntField(values_.FREQ));
    xScale_->setText(FormatIntField(values_.XFator));
    yScale_->setText(FormatIntField(values_.YFator));
    // A controlMode of 1 checks external; any other value checks internal.
    mode_->button(control_.controlMode == 1 ? 1 : 0)->setChecked(true);
    showing_ = false;
}

void ProgramEdit::ShowRunning()
{
    // The caption names what a click will do: stop while control_.running is 1, start otherwise.
    startStop_->setText(Say(control_.running == 1 ? kStopCaption : kStartCaption));
}

void ProgramEdit::FilterEdit(QLineEdit* edit, std::string (*filter)(std::string_view), bool tell)
{
    // The filter works on the UTF-8 form of the text. An unchanged result returns early, which
    // also ends the nested call caused by setText below.
    const QString before = edit->text();
    const std::string text = before.toStdString();
    const std::string clean = filter(text);
    if (clean == text)
        return;
    const QString after = QString::fromStdString(clean);
    // The new position is computed before setText because setText moves the cursor to the end of
    // the text.
    const int cursor = CursorAfterCorrection(before, after, edit->cursorPosition());
    edit->setText(after);
    edit->setCursorPosition(cursor);
    // What the dialog itself shows is corrected without a word.
    if (tell && !showing_)
        messages_.Show(ShownText(kWobbleWholeNumbersOnlyText));
}

void ProgramEdit::OnProgramChanged(int index)
{
    // Indexes out of range, including -1 from an empty combo, are ignored. Otherwise the saved
    // values replace values_, and anything unsaved on screen is overwritten.
    if (index < 0 || index >= kWobbleProgramCount)
        return;
    values_ = ReadWobbleProgram(ini_, index);
    ShowValues();
}

bool ProgramEdit::TakeValues()
{
    struct Field {
        QLineEdit* edit;
        BuiltInText label;
    };
    const Field fields[] = {
        {amplitude_, kAmplitudeLabel}, {frequency_, kFrequencyLabel}, {xScale_, kXScaleLabel}, {yScale_, kYScaleLabel}};
    // Amplitude may be fractional. whole[0] to whole[2] hold frequency, X and Y, which is why
    // fields is indexed with i + 1.
    std::optional<double> amplitude = ParseFieldNumber(amplitude_->text().toStdString());
    std::optional<int> whole[3];
    for (int i = 0; i < 3; ++i)
        whole[i] = ParseWholeFieldNumber(fields[i + 1].edit->text().toStdString());
    const bool ok[] = {amplitude.has_value(), whole[0].has_value(), whole[1].has_value(), whole[2].has_value()};
    for (int i = 0; i < 4; ++i) {
        if (ok[i])
            continue;
        messages_.Show(FieldRefusal(ShownText(fields[i].label), fields[i].edit->text().toStdString()));
        fields[i].edit->setFocus();
        fields[i].edit->selectAll();
        return false;
    }
    // Type comes from checkedId, so it is -1 when no figure is checked, and it is stored as it is.
    values_.Type = type_->checkedId();
    values_.DIA = *amplitude;
    values_.FREQ = *whole[0];
    values_.XFator = *whole[1];
    values_.YFator = *whole[2];
    // controlMode follows the radios here as well, just as in OnStartStop.
    control_.controlMode = mode_->checkedId() == 1 ? 1 : 0;
    return true;
}

void ProgramEdit::OnSave()
{
    // Nothing is sent when a field fails to parse. Otherwise the selected program number, values_
    // and focalLength_ are passed to SaveAndDownloadWobbleProgram together with messages_.
    if (!TakeValues())
        return;
    SaveAndDownloadWobbleProgram(link_, messages_, ini_, Selection(), values_, focalLength_);
}

void ProgramEdit::OnSetMode()
{
    // The mode is read from the radios without being written into control_ here.
    // SetWobbleControlMode receives control_ and the selected program, and the caption is
    // refreshed only on kWobbleOk.
    const int mode = mode_->checkedId() == 1 ? 1 : 0;
    if (SetWobbleControlMode(link_, messages_, control_, mode, Selection()) == kWobbleOk)
        ShowRunning();
}

void ProgramEdit::OnStartStop()
{
    // controlMode is set from the radios before ToggleWobbleRun receives control_. On kWobbleOk
    // the caption is redrawn from control_.running as it stands after the call.
    control_.controlMode = mode_->checkedId() == 1 ? 1 : 0;
    if (ToggleWobbleRun(link_, messages_, control_) == kWobbleOk)
        ShowRunning();
}

} // namespace lumetra
