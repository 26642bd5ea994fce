/*
 * Builds and runs the waveform editor's main window: fixed-position controls named by their
 * numbers, a menu rebuilt for each language, and a list of the current waveform's command rows
 * edited in place. Initialize must run once before the window does anything. Until it sets
 * started_, most handlers return at once; in turn it loads the language, opens the production
 * record, logs in, opens the card link and loads the program data. Fields are read into
 * WindowFields and written back from the current WaveProgram, and each row change updates the
 * program and then redraws the rows and the preview. An application-wide event filter sees keys,
 * clicks and focus changes before any control, which is how the in-place number editor and chooser
 * open, move with Tab and commit when they lose the focus.
 */
#include "lumetradlg.h"

#include "aboutdlg.h"
#include "autocheckdlg.h"
#include "changerecord.h"
#include "comsettingdlg.h"
#include "demodlg.h"
#include "download.h"
#include "editdlg.h"
#include "fieldcheck.h"
#include "fieldexchange.h"
#include "historydlg.h"
#include "languagetext.h"
#include "manualdlg.h"
#include "mainwindowstate.h"
#include "menutexts.h"
#include "numtext.h"
#include "powercurdlg.h"
#include "previewbox.h"
#include "previewpainter.h"
#include "programeditdlg.h"
#include "programfolder.h"
#include "qttranslations.h"
#include "readwriteoperate.h"
#include "vqxmlcontrol.h"

#include "portmap.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <array>

namespace lumetra {

namespace {

// Looks a key up in the shared language table; the text is decoded as UTF-8.
QString Tr(std::string_view key)
{
    return QString::fromStdString(LanguageTable::Instance().Text(key));
}

// Object names are the decimal control numbers: Name(1044) is "1044", the name Control, Edit and
// Button search for.
QString Name(int id)
{
    return QString::number(id);
}

// Edit 1056: the energy, or "—" when the list's numbers are not computable.
QString EnergyText(const PreviewNumbers& numbers)
{
    return numbers.energyComputable ? FormatDoubleField(numbers.energyJ) : QStringLiteral("—");
}

std::string ToStd(const QString& text)
{
    return text.toStdString();
}

// Language texts of the window's controls; fitted labels take the size of
// their text plus 20 pixels each way, keeping their position.
struct ControlText {
    // Object number of the control, as given by Name.
    int id;
    // Key of the text in the language file.
    const char* key;
    // Read only for labels; buttons and groups ignore it.
    bool fit;
};

// Visited in this order by ApplyLanguageTexts. A number with no control gives a null widget, which
// all three casts reject, so that entry is skipped.
const std::array<ControlText, 34> kControlTexts = {{
    {1148, "IDC_STATIC_COMMANDEDIT", false},
    {1149, "IDC_STATIC_WAVEYL", false},
    {1150, "IDC_STATIC_WAVESELECT", false},
    {1151, "IDC_STATIC_LASERMODESET", false},
    {1152, "IDC_STATIC_LASERPARASET", false},
    {1153, "IDC_STATIC_WAVENUMBER", true},
    {1154, "IDC_STATIC_JZXS", true},
    {1155, "IDC_STATIC_SETMODE", true},
    {1091, "IDC_CHECK2", false},
    {1080, "IDC_STATIC_CWFREQ", true},
    {1083, "IDC_STATIC_CWZKB", true},
    {1078, "IDC_STATIC_OUTPOWER", true},
    {1076, "IDC_STATIC_QCWFREQ", false},
    {1075, "IDC_STATIC_QCWJJJC", true},
    {1051, "IDC_PULSE_RADIO", false},
    {1052, "IDC_LEVEL_RADIO", false},
    {1069, "IDC_STATIC_UPTIME", true},
    {1070, "IDC_STATIC_STABLETIME", true},
    {1071, "IDC_STATIC_DOWNTIME", true},
    {1156, "IDC_STATIC_MAXPOWER", true},
    {1157, "IDC_STATIC_STATUS", true},
    {1158, "IDC_STATIC_VISION", true},
    {1159, "IDC_STATIC_PGVISION", true},
    {1036, "IDC_ADD_BUTTON", false},
    {1037, "IDC_INSERT_BUTTON", false},
    {1038, "IDC_DELET_BUTTON", false},
    {1048, "IDC_CLEAR_BUTTON", false},
    {1057, "IDC_AUTO_DRAW_WAVE_BUTTON", false},
    {1147, "IDC_BUTTON_MARKPOINT", false},
    {1042, "IDC_OK2_BUTTON", false},
    {1034, "IDC_SAVE_BUTTON", false},
    {1032, "IDC_DOWN_LOAD_BUTTON", false},
    {1039, "IDC_AUTO_CHECK_BUTTON", false},
    {1082, "IDC_BUTTON_CANCL", false},
}};

// Pixel widths of the list's columns, in the order of kListHeaders: 40 + 70 + 88 + 88 = 286 of the
// list's 310 pixels.
const std::array<int, 4> kListWidths = {40, 70, 88, 88};
const std::array<const char*, 4> kListHeaders = {"LIST_NUMBER", "LIST_COMMAND", "LIST_PARAM1", "LIST_PARAM2"};

// Waveform button n is named kWaveButtonFirst + n, so waveform 5 is button 1005.
constexpr int kWaveButtonFirst = 1000;
// The list's object number.
constexpr int kListId = 1050;
// Pure green: the Button palette colour of the current waveform's button.
const QColor kHighlight(0, 255, 0);

// Ports 1 to 30 in the hidden port list; list index i is port i + 1.
constexpr int kPortCount = 30;
// Number of the production record's menu item, which is added outside the menu tables.
constexpr int kHistoryCommand = 32795;
constexpr int kPortButtonId = 1089;
constexpr int kPortListId = 1090;

// Layout of the client area below the menu bar, in pixels.
constexpr int kClientWidth = 1190;
// With the width, the fixed size of client_. The window adds the menu bar above and the fleet
// status below, and SetFixedSize holds it there.
constexpr int kClientHeight = 566;
// Rows of the mode group.
constexpr int kLabelX = 12;
// Edits start at x 185, so label texts have 173 pixels from x 12.
constexpr int kFieldX = 185;
constexpr int kUnitX = 286;
// Row r starts at 24 + 27·r: row 3 at 105, row 8 at 240. With 23-pixel fields this leaves 4 pixels
// between rows.
constexpr int kRowTop = 24;
constexpr int kRowStep = 27;
constexpr int kFieldHeight = 23;

int RowY(int row)
{
    return kRowTop + row * kRowStep;
}

// An id of 0 leaves the label unnamed, so Control cannot find it. It is used for unit texts that
// no code looks up again.
QLabel* MakeLabel(QWidget* parent, int id, const QString& text, int x, int y)
{
    auto* label = new QLabel(text, parent);
    if (id != 0)
        label->setObjectName(Name(id));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A fitted label grows over its neighbours; it must not take their clicks.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->move(x, y);
    // Sized to its first text; ApplyLanguageTexts later resizes the fitted labels for the
    // language's text.
    label->adjustSize();
    return label;
}

QLineEdit* MakeEdit(QWidget* parent, int id, const QString& text, const QRect& geometry)
{
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(Name(id));
    edit->setGeometry(geometry);
    return edit;
}

QPushButton* MakeButton(QWidget* parent, int id, const QString& text, const QRect& geometry)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(Name(id));
    button->setGeometry(geometry);
    // Enter never presses a button of this window.
    button->setAutoDefault(false);
    return button;
}

// For radio buttons and check boxes: placed at a point and sized to their text, where push buttons
// take a fixed rectangle.
template <typename Button>
Button* MakeCheckable(QWidget* parent, int id, const QString& text, int x, int y)
{
    auto* button = new Button(text, parent);
    button->setObjectName(Name(id));
    button->move(x, y);
    button->adjustSize();
    return button;
}

QGroupBox* MakeGroup(QWidget* parent, int id, const QString& title, const QRect& geometry)
{
    auto* group = new QGroupBox(title, parent);
    group->setObjectName(Name(id));
    group->setGeometry(geometry);
    return group;
}

// Keep leaves the control as it is, so a state can change some groups and leave the rest; a
// missing control is skipped.
void SetShown(QWidget* w, Visibility v)
{
    if (w == nullptr || v == Visibility::Keep)
        return;
    w->setVisible(v == Visibility::Show);
}

// A double in an int field: truncated, and kept inside the int range.
int TruncateToInt(double value)
{
    // The negated test also catches NaN, because every comparison with NaN is false. NaN gives 0,
    // and anything at or below -2147483648 gives the int minimum, so -3e9 becomes -2147483648 and
    // 3e9 becomes 2147483647.
    if (!(value > -2147483648.0))
        return value != value ? 0 : -2147483647 - 1;
    if (value >= 2147483647.0)
        return 2147483647;
    // Inside the range the cast truncates toward zero: 12.9 gives 12 and -12.9 gives -12.
    return static_cast<int>(value);
}

} // namespace

// messages_ starts at the window's own sink until SetMessageSink replaces it. The link's lambda
// calls sleep_ when it runs, so a later SetSleeper also changes the link's waits. Dialogs run
// modally through exec until SetDialogRunner replaces runner_.
CLumetraDlg::CLumetraDlg(QWidget* parent)
    : QDialog(parent),
      ownSink_(this),
      messages_(&ownSink_),
      link_(port_, linkMessages_, [this](std::chrono::milliseconds ms) { sleep_(ms); }),
      runner_([](QDialog& dialog) { return dialog.exec(); })
{
    setObjectName(QStringLiteral("102"));
    setWindowTitle(QStringLiteral("波形编辑器--串口版"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(LumetraIcon());
    // The modification log uses the window's clock; SetClock builds a new one on the new clock.
    modificationLog_ = std::make_unique<CLog>(clock_);
    // A port this user may not open is named with the missing permission.
    port_.SetNotifier([this](const std::string& text) {
        // messages_ is read when the port reports, so a sink set later by SetMessageSink also gets
        // these texts.
        messages_->Show(text == CSerialPort::kNotOpenText ? link_.NotOpenText() : text);
    });
    // The port's own waits go through sleep_ as well.
    port_.SetSleeper([this](std::chrono::milliseconds ms) { sleep_(ms); });
    // An unplugged card reads as a closed port, so the polling dialogs stop.
    port_.SetReleaseWhenDeviceFails(true);

    menuBar_ = new QMenuBar(this);
    client_ = new QWidget(this);
    client_->setFixedSize(kClientWidth, kClientHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setMenuBar(menuBar_);
    layout->addWidget(client_);
    // Below the client area; OpenRecord starts it with the production record and the destructor
    // stops it.
    fleetStatus_ = new CFleetStatus(this);
    layout->addWidget(fleetStatus_);

    // ConnectControls finds every control by its number, so the controls must be built first.
    BuildControls();
    // The menu of language type 0 until Initialize reads the configured language and builds the
    // menu again.
    BuildMenu(0);
    ConnectControls();
    SetupEditing();
    // Edges do not resize the window.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // Fires once when a single emission's time is up: it tells the link the emission ended and
    // restores the button caption.
    singleShotEnd_ = new QTimer(this);
    singleShotEnd_->setSingleShot(true);
    connect(singleShotEnd_, &QTimer::timeout, this, [this] {
        link_.SingleEmissionEnded();
        ShowSingleEmission();
    });

    // Seen before any control: Enter and Escape, double-clicks on the list
    // and the in-place editors losing the focus.
    qApp->installEventFilter(this);
}

CLumetraDlg::~CLumetraDlg()
{
    // The notice handler and the event filter both capture this, so they are removed first.
    SetLogNoticeHandler(nullptr);
    qApp->removeEventFilter(this);
    // The history window refers to record_ and data_.limits. Deleting it here, while these members
    // still exist, comes before Qt would delete it as a child in the base destructor, after the
    // members are gone.
    delete history_.data();
    delete manual_.data();
    // Stopped before record_, with which it was started.
    fleetStatus_->Stop();
    // Another record made active since then is left alone.
    if (ActiveRecord() == &record_)
        SetActiveRecord(nullptr);
}

void CLumetraDlg::SetMessageSink(MessageSink* sink)
{
    // Null restores the window's own sink, so messages_ is never null.
    messages_ = sink != nullptr ? sink : &ownSink_;
}

void CLumetraDlg::SetDialogRunner(DialogRunner runner)
{
    runner_ = std::move(runner);
}

void CLumetraDlg::SetClock(LocalClock clock)
{
    clock_ = std::move(clock);
    // A new log, so that its entries use the new clock.
    modificationLog_ = std::make_unique<CLog>(clock_);
}

void CLumetraDlg::SetSleeper(Sleeper sleeper)
{
    // An empty sleeper brings back RealSleep, so sleep_ can always be called.
    sleep_ = sleeper ? std::move(sleeper) : Sleeper(RealSleep);
}

QWidget* CLumetraDlg::Control(int id) const
{
    // Searches all descendants by number; null when no widget has that name.
    return findChild<QWidget*>(Name(id));
}

QLineEdit* CLumetraDlg::Edit(int id) const
{
    // Null also when the named control is not a line edit.
    return findChild<QLineEdit*>(Name(id));
}

QPushButton* CLumetraDlg::Button(int id) const
{
    return findChild<QPushButton*>(Name(id));
}

void CLumetraDlg::BuildControls()
{
    QWidget* c = client_;

    // Command list.
    QGroupBox* commands = MakeGroup(c, 1148, QStringLiteral("命令编辑"), QRect(10, 6, 330, 508));
    // The four buttons below the list work on the current waveform's rows.
    list_ = new QTableWidget(commands);
    list_->setObjectName(Name(kListId));
    list_->setGeometry(10, 24, 310, 408);
    MakeButton(commands, 1036, QStringLiteral("添加"), QRect(10, 438, 150, 28));
    MakeButton(commands, 1037, QStringLiteral("插入"), QRect(170, 438, 150, 28));
    MakeButton(commands, 1038, QStringLiteral("删除"), QRect(10, 470, 150, 28));
    MakeButton(commands, 1048, QStringLiteral("清除本波形"), QRect(170, 470, 150, 28));

    // Preview.
    QGroupBox* previewGroup = MakeGroup(c, 1149, QStringLiteral("波形预览"), QRect(350, 6, 450, 270));
    preview_ = new PreviewBox(previewGroup);
    preview_->setObjectName(Name(1058));
    preview_->setGeometry(10, 24, 430, 200);
    MakeButton(previewGroup, 1057, QStringLiteral("1-刷新"), QRect(310, 232, 130, 28));

    // Waveform selector: 0, 4, 8 … 28 down the first column.
    QGroupBox* selector = MakeGroup(c, 1150, QStringLiteral("波形选择"), QRect(350, 284, 450, 230));
    // Four buttons per row, 108 pixels apart, and 25 pixels down for each row. Waveform 9 is row
    // 2, column 1, at (120, 72).
    for (int n = 0; n < kWaveCount; ++n) {
        int row = n / 4;
        int column = n % 4;
        MakeButton(selector, kWaveButtonFirst + n, QString::number(n),
                   QRect(12 + column * 108, 22 + row * 25, 100, 23));
    }

    // Laser mode.
    QGroupBox* mode = MakeGroup(c, 1151, QStringLiteral("激光模式设置"), QRect(810, 6, 370, 280));
    // field(row) is an 80-pixel edit at x 185 in that row. Labels sit 4 pixels lower so they line
    // up with the edit's text.
    auto field = [](int row, int width = 80) { return QRect(kFieldX, RowY(row), width, kFieldHeight); };
    auto labelY = [](int row) { return RowY(row) + 4; };

    MakeLabel(mode, 1153, QStringLiteral("当前波形号"), kLabelX, labelY(0));
    // Read-only: the current waveform number follows the selector buttons, not typing.
    MakeEdit(mode, 1044, QStringLiteral("0"), field(0, 50))->setReadOnly(true);
    MakeLabel(mode, 1154, QStringLiteral("校正系数(%)"), 260, labelY(0));
    // The correction field is hidden below, but ReadFields still reads it and SelectWave still
    // fills it.
    MakeEdit(mode, 1059, QStringLiteral("100"), QRect(330, RowY(0), 30, kFieldHeight));

    MakeLabel(mode, 1155, QStringLiteral("出光模式"), kLabelX, labelY(1));
    auto* cw = MakeCheckable<QRadioButton>(mode, 1045, QStringLiteral("CW"), kFieldX, RowY(1) + 2);
    auto* qcw = MakeCheckable<QRadioButton>(mode, 1046, QStringLiteral("QCW"), kFieldX + 70, RowY(1) + 2);
    // All four radios share the mode group, so each pair needs its own button group to be
    // exclusive apart from the other pair.
    auto* modeGroup = new QButtonGroup(this);
    modeGroup->addButton(cw);
    modeGroup->addButton(qcw);
    cw->setChecked(true);

    // CW and QCW controls share rows: no control state shows both.
    MakeCheckable<QCheckBox>(mode, 1091, QStringLiteral("频率出光"), kLabelX, RowY(2) + 2);
    MakeLabel(mode, 1080, QStringLiteral("频率（Hz）"), kLabelX, labelY(3));
    MakeEdit(mode, 1097, QStringLiteral("0"), field(3));
    MakeLabel(mode, 1083, QStringLiteral("占空比(%)"), kLabelX, labelY(4));
    MakeEdit(mode, 1098, QStringLiteral("0"), field(4));

    // Not fitted to its text: wide enough for every language's.
    MakeLabel(mode, 1076, QStringLiteral("频率(Hz)"), kLabelX, labelY(2))->resize(kFieldX - kLabelX - 4, 20);
    // The QCW frequency takes row 2, the row of the CW frequency check box.
    MakeEdit(mode, 1053, QStringLiteral("0"), field(2));
    MakeLabel(mode, 1075, QStringLiteral("渐进渐出"), kLabelX, labelY(3));
    auto* rampOff = MakeCheckable<QRadioButton>(mode, 1051, QStringLiteral("关闭"), kFieldX, RowY(3) + 2);
    auto* rampOn = MakeCheckable<QRadioButton>(mode, 1052, QStringLiteral("使能"), kFieldX + 95, RowY(3) + 2);
    auto* rampGroup = new QButtonGroup(this);
    rampGroup->addButton(rampOff);
    rampGroup->addButton(rampOn);
    rampOff->setChecked(true);

    // Ramp times fill rows 4 to 6, each with its edit (1049, 1054, 1055) and an ms label numbered
    // 1072 to 1074.
    const std::array<std::pair<int, const char*>, 3> ramps = {
        {{1069, "上升时间"}, {1070, "稳定时间"}, {1071, "下降时间"}}};
    const std::array<int, 3> rampEdits = {1049, 1054, 1055};
    for (int i = 0; i < 3; ++i) {
        int row = 4 + i;
        MakeLabel(mode, ramps[static_cast<size_t>(i)].first, QString::fromUtf8(ramps[static_cast<size_t>(i)].second),
                  kLabelX, labelY(row));
        MakeEdit(mode, rampEdits[static_cast<size_t>(i)], QStringLiteral("0"), field(row));
        MakeLabel(mode, 1072 + i, QStringLiteral("ms"), kUnitX, labelY(row));
    }

    MakeLabel(mode, 1078, QStringLiteral("预计能量"), kLabelX, labelY(7));
    // Read-only: PreviewPass and the save write the energy, not the operator.
    MakeEdit(mode, 1056, QStringLiteral("0"), field(7))->setReadOnly(true);
    MakeLabel(mode, 0, QStringLiteral("J"), kUnitX, labelY(7));
    // Single emission, with its time in ms in edit 1060 beside it.
    MakeButton(mode, 1147, QStringLiteral("单点出光"), QRect(kLabelX, RowY(8) - 2, 150, 27));
    MakeEdit(mode, 1060, QStringLiteral("0"), field(8));
    MakeLabel(mode, 0, QStringLiteral("ms"), kUnitX, labelY(8));

    // Laser parameters.
    QGroupBox* laser = MakeGroup(c, 1152, QStringLiteral("激光器参数设置"), QRect(810, 294, 370, 62));
    MakeLabel(laser, 1156, QStringLiteral("最大功率"), kLabelX, 28);
    MakeEdit(laser, 1040, QStringLiteral("0"), QRect(170, 24, 80, kFieldHeight));
    MakeLabel(laser, 0, QStringLiteral("W"), 256, 28);
    MakeButton(laser, 1042, QStringLiteral("确定"), QRect(276, 22, 84, 27));

    // Status.
    MakeLabel(c, 1157, QStringLiteral("波形卡状态："), 822, 450);
    // Status and versions are written by ShowCardFields.
    MakeEdit(c, 1081, QString(), QRect(1000, 446, 180, 22))->setReadOnly(true);
    MakeLabel(c, 1158, QStringLiteral("波形卡版本："), 822, 476);
    MakeEdit(c, 1041, QStringLiteral("00"), QRect(1000, 472, 180, 22))->setReadOnly(true);
    MakeLabel(c, 1159, QStringLiteral("软件版本："), 822, 502);
    MakeLabel(c, 0, QStringLiteral(" V%1  %2").arg(QStringLiteral(LUMETRA_VERSION), QStringLiteral(LUMETRA_RELEASE_DATE)), 1000, 502)->setObjectName(QStringLiteral("version"));

    // Bottom row.
    MakeButton(c, 1034, QStringLiteral("2-保存"), QRect(350, 526, 160, 32));
    MakeButton(c, 1032, QStringLiteral("3-下载波形"), QRect(520, 526, 160, 32));
    MakeButton(c, 1039, QStringLiteral("动态检测"), QRect(690, 526, 160, 32));
    MakeButton(c, 1082, QStringLiteral("退出"), QRect(1020, 526, 160, 32));

    // Controls of the template that stay hidden.
    auto* port = new QComboBox(c);
    port->setObjectName(Name(kPortListId));
    MakeButton(c, kPortButtonId, QStringLiteral("打开串口"), QRect(10, 526, 100, 28));
    MakeEdit(c, 1068, QStringLiteral("00"), QRect(120, 526, 40, 22));
    MakeButton(c, 1035, QStringLiteral("波形备注"), QRect(10, 526, 100, 28));
    MakeButton(c, 1088, QStringLiteral("demo对话框"), QRect(10, 526, 100, 28));
    MakeCheckable<QCheckBox>(c, 1127, QStringLiteral("关联摆动焊接头"), 10, 526);
    auto* wobble = new QComboBox(c);
    wobble->setObjectName(Name(1128));
    MakeLabel(c, 0, QStringLiteral("摆动程序"), 10, 526)->setObjectName(QStringLiteral("1128label"));
    MakeEdit(c, 1043, QString(), QRect(10, 526, 60, 22));
    MakeEdit(c, 1084, QString(), QRect(80, 526, 60, 22));
    // Several of these are still read or written while hidden: 1127 and 1128 by ReadFields and
    // WriteWaveFields, 1043 and 1084 by ShowCardFields, 1059 as the correction, and the port list
    // by the port handlers.
    for (int id : {1090, 1089, 1068, 1035, 1088, 1127, 1128, 1043, 1084, 1154, 1059})
        Control(id)->hide();
    // The wobble label has no number, so it is found by its own name.
    findChild<QLabel*>(QStringLiteral("1128label"))->hide();

    // The list: no columns until the start-up sets it up.
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // One row at a time; the selection feeds selectedRow_ for Insert and Delete.
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // The view never edits a cell itself: the window's own editors open on a double-click, Enter
    // or F2.
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setShowGrid(true);
    list_->verticalHeader()->hide();
    // Rows are one text line high plus 6 pixels.
    list_->verticalHeader()->setDefaultSectionSize(QFontMetrics(list_->font()).height() + 6);
    list_->horizontalHeader()->setStretchLastSection(false);
    list_->horizontalHeader()->setSectionsClickable(false);

    // The template shows the fields' initial mode: CW without frequency emission.
    ApplyControlState(kStateCw);
    // The frequency box starts unticked, so the CW frequency edits are hidden outright.
    ShowCwEdits(false);
}

void CLumetraDlg::BuildMenu(int languageType)
{
    menuBar_->clear();
    // clear() only removes the actions; the menus made by addMenu stay as children of the bar, so
    // the bar's own menus are deleted as well.
    for (QMenu* old : menuBar_->findChildren<QMenu*>(Qt::FindDirectChildrenOnly))
        delete old;
    const MenuTexts& texts = MenuForResource(MenuResourceId(languageType));
    QMenu* popup = menuBar_->addMenu(QString::fromUtf8(texts.popup.data(), static_cast<qsizetype>(texts.popup.size())));
    popup->setObjectName(QStringLiteral("popup"));
    // Walks kMenuSeparatorsAfter in step with the items, so its indexes must rise. A separator
    // follows item i when i is the next index listed.
    size_t separator = 0;
    for (size_t i = 0; i < kMenuCommands.size(); ++i) {
        const std::string_view text = texts.items[i];
        QAction* action = popup->addAction(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        // texts.items is indexed like kMenuCommands, and each action is named by its command
        // number for the lookups below.
        action->setObjectName(Name(kMenuCommands[i]));
        if (separator < kMenuSeparatorsAfter.size() && kMenuSeparatorsAfter[separator] == static_cast<int>(i)) {
            popup->addSeparator();
            ++separator;
        }
    }
    // The production record, named from the language file once it is read.
    popup->addSeparator();
    QAction* history = popup->addAction(QStringLiteral("生产记录"));
    history->setObjectName(Name(kHistoryCommand));
    connect(history, &QAction::triggered, this, &CLumetraDlg::OnHistory);
    // No system menu to extend here: About closes the popup instead.
    popup->addSeparator();
    const std::string_view aboutText = AboutItemText(MenuResourceId(languageType));
    QAction* about =
        popup->addAction(QString::fromUtf8(aboutText.data(), static_cast<qsizetype>(aboutText.size())));
    about->setObjectName(Name(kAboutCommand));

    // Each action is found by its command number. Rebuilding deletes the old actions with their
    // menus, so a second BuildMenu does not connect a handler twice.
    connect(popup->findChild<QAction*>(Name(32792)), &QAction::triggered, this, &CLumetraDlg::OnComSettings);
    connect(popup->findChild<QAction*>(Name(32789)), &QAction::triggered, this, &CLumetraDlg::OnPowerLimits);
    connect(popup->findChild<QAction*>(Name(32794)), &QAction::triggered, this, &CLumetraDlg::OnPowerMap);
    connect(about, &QAction::triggered, this, &CLumetraDlg::OnAbout);
    connect(popup->findChild<QAction*>(Name(32784)), &QAction::triggered, this, &CLumetraDlg::OnLogin);
    connect(popup->findChild<QAction*>(Name(32787)), &QAction::triggered, this, &CLumetraDlg::OnLogout);
    connect(popup->findChild<QAction*>(Name(32775)), &QAction::triggered, this, &CLumetraDlg::OnWaveNotes);
    connect(popup->findChild<QAction*>(Name(32781)), &QAction::triggered, this, &CLumetraDlg::OnSystemSettings);
    connect(popup->findChild<QAction*>(Name(32780)), &QAction::triggered, this, &CLumetraDlg::OnWobbleEditor);
    connect(popup->findChild<QAction*>(Name(32785)), &QAction::triggered, this, &CLumetraDlg::OnUserManager);
    connect(popup->findChild<QAction*>(Name(32777)), &QAction::triggered, this, &CLumetraDlg::OnPowerMonitor);
    BuildEditMenu();
    BuildExchangeMenus(languageType);
}

void CLumetraDlg::ConnectControls()
{
    // Each button passes its own waveform number, captured by value.
    for (int n = 0; n < kWaveCount; ++n)
        connect(Button(kWaveButtonFirst + n), &QPushButton::clicked, this, [this, n] { SelectWave(n); });

    // Works for any QAbstractButton, so radios and check boxes connect like push buttons. clicked
    // comes from the operator, not from setChecked in code.
    auto onClick = [this](int id, void (CLumetraDlg::*handler)()) {
        auto* button = findChild<QAbstractButton*>(Name(id));
        connect(button, &QAbstractButton::clicked, this, handler);
    };
    onClick(1045, &CLumetraDlg::OnCw);
    onClick(1046, &CLumetraDlg::OnQcw);
    onClick(1051, &CLumetraDlg::OnRampOff);
    onClick(1052, &CLumetraDlg::OnRampOn);
    onClick(1091, &CLumetraDlg::OnCwFrequency);
    onClick(1127, &CLumetraDlg::OnWobbleLink);
    onClick(1036, &CLumetraDlg::OnAppend);
    onClick(1037, &CLumetraDlg::OnInsert);
    onClick(1038, &CLumetraDlg::OnDelete);
    onClick(1048, &CLumetraDlg::OnClear);
    onClick(1034, &CLumetraDlg::OnSave);
    // The laser parameter OK button saves like the Save button.
    onClick(1042, &CLumetraDlg::OnSave);
    onClick(1032, &CLumetraDlg::OnDownload);
    onClick(1039, &CLumetraDlg::OnAutoCheck);
    onClick(1147, &CLumetraDlg::OnSingleEmission);
    onClick(kPortButtonId, &CLumetraDlg::OnPortButton);
    // A change in the hidden port list only changes the port button's caption.
    connect(findChild<QComboBox*>(Name(kPortListId)), &QComboBox::currentIndexChanged, this,
            &CLumetraDlg::OnPortListChanged);
    onClick(1057, &CLumetraDlg::RefreshPreview);
    onClick(1082, &CLumetraDlg::OnExit);

    // Remembers the last row selected. FillRows sets rebuilding_ so its reset keeps the old row,
    // and a deselection also keeps it.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection&) {
                if (rebuilding_ || selected.isEmpty())
                    return;
                selectedRow_ = selected.indexes().first().row();
            });
}

bool CLumetraDlg::Initialize(const std::filesystem::path& programFolder)
{
    // 1. Program folder, language index and the language's menu.
    SetProgramFolder(programFolder);
    // folder_ holds the folder as set, for the file paths below.
    folder_ = ProgramFolder();
    CReadWriteOperate ini;
    int languageType = 0;
    // A missing key leaves 0; the value is normalized before use.
    ini.ReadValue("Language", "LanguageType", languageType);
    languageType_ = NormalizeLanguageType(languageType);
    SetCurrentLanguageType(languageType_);
    // Qt's own texts in the same language; the menu is then rebuilt in the configured language.
    qtTexts_ = InstallQtTranslations(languageType_);
    BuildMenu(languageType_);

    // 2. The language file; without it the window keeps its template.
    if (LanguageTable::Instance().Load(LanguageFilePath(folder_, languageType_)) != 0) {
        // Among the controls, only Exit stays enabled. started_ stays false, so every handler that
        // tests it does nothing.
        messages_->Show("load lang resouse fail!");
        for (QWidget* w : client_->findChildren<QWidget*>()) {
            if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) ||
                w == list_)
                w->setEnabled(w->objectName() == Name(1082));
        }
        // Separators and submenu entries keep their state, so the popups still open.
        for (QAction* action : menuBar_->findChildren<QAction*>())
            if (!action->isSeparator() && action->menu() == nullptr)
                action->setEnabled(action->objectName() == Name(kAboutCommand));
        return false;
    }

    // 3. Texts of the controls.
    ApplyLanguageTexts();
    // The fallback key's text is used when the language file lacks the first key.
    if (QAction* history = menuBar_->findChild<QAction*>(Name(kHistoryCommand)))
        history->setText(QString::fromStdString(
            LanguageTable::Instance().TextOr("DLG_TEXT_COM_509", LanguageTable::Instance().Text("DLG_TEXT_COM_310"))));
    NameExchangeMenus();
    OpenRecord();
    // A log row that could not be written (revision records, logins) is
    // said once per stretch of losses, and again when the logs work again.
    SetLogNoticeHandler([this](const LogNotice& notice) { messages_->Show(LogNoticeText(notice)); });

    // 4. The users and the mandatory login; without it the program ends.
    if (!StartupLogin())
        return false;

    // 6. The card's port and its version.
    StartCardLink();

    // 7, 12, 13, 14, 16: waveforms, power scale, limits, power curve, corrections.
    LoadProgramData(folder_, data_);
    // Each file that TakeMovedAsideFiles reports is named together with the path it was kept as.
    for (const MovedAsideFile& moved : TakeMovedAsideFiles())
        messages_->Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_39"),
                                 {moved.file.string(), moved.keptAs.string()}));

    // 8. The list and the wobble program chooser.
    SetupList();
    // Four wobble programs, 0 to 3. WriteWaveFields leaves the chooser unchanged for any other
    // number.
    auto* wobble = findChild<QComboBox*>(Name(1128));
    wobble->clear();
    for (int i = 0; i < 4; ++i)
        wobble->addItem(QStringLiteral("程序%1").arg(i));
    wobble->setCurrentIndex(0);

    // From here on the handlers act, and the preview draws through PreviewPass, which also writes
    // the energy field.
    started_ = true;
    preview_->SetPass([this](int width, int height) { return PreviewPass(width, height); });

    // 9, 10. The current waveform with its button and mode controls.
    RebuildList();
    HighlightWaveButton(data_.waves.iNewWaveNumber);

    // 11. Title.
    SetTitle();

    // 17. The wobble head's programs, when a head is configured.
    FetchWobbleProgramsAtStart();

    // 18. Login switch of the edit gate.
    int loginEnable = 0;
    // A missing key leaves the gate's switch at 0.
    ini.ReadValue("LOGIN", "Enable", loginEnable);
    gate_.loginEnable = loginEnable;

    // 19. Modification log, open for the whole run.
    modificationLog_->OpenDailyCsv("WaveModifylog");

    // 14, 15. Notes, as the waveform buttons' tooltips.
    ShowNotesAsTooltips();

    // 16, 20. Correction and single-point time.
    WindowFields fields = FieldsFromWave(data_, data_.waves.iNewWaveNumber);
    Edit(1059)->setText(FormatDoubleField(fields.correction));
    // The stored single-point time is a double; in the int field 12.7 shows as 12.
    Edit(1060)->setText(FormatIntField(TruncateToInt(data_.waves.iMarkPointShootTime)));
    ShowCardFields();
    SetAutoLogoffMinutes(ReadAutoLogoffMinutes(ini));
    StartEdits();
    // The login's level takes effect once the window runs.
    ApplyLogin();
    return true;
}

void CLumetraDlg::StartCardLink()
{
    auto* ports = findChild<QComboBox*>(Name(kPortListId));
    ports->clear();
    for (int n = 1; n <= kPortCount; ++n)
        ports->addItem(QString::fromStdString(CPortMap::DisplayName(n)));
    ports->setCurrentIndex(0);
    // No port counts as open before the first OpenPort.
    link_.state.portOpen.fill(false);

    CPortMap map;
    map.LoadFromFolder(folder_);
    port_.SetPortMap(map);

    // 0 when system settings have no COMPORT/Port.
    int configured = 0;
    CReadWriteOperate().ReadValue("COMPORT", "Port", configured);
    // A port that did not open was reported once, naming it; asking the
    // card through it would only add a second box.
    if (link_.OpenPort(configured) != 0) {
        // Shown by ShowCardFields; the version query is not tried.
        link_.state.statusText = "串口未打开!";
        ShowCardFields();
        return;
    }
    ShowCardFields();
    // Half a second after the port opens before the card is asked for its version.
    sleep_(std::chrono::milliseconds(500));
    link_.QueryVersion();
    ShowCardFields();
}

void CLumetraDlg::FetchWobbleProgramsAtStart()
{
    int enabled = 0;
    CReadWriteOperate ini;
    ini.ReadValue("WOBBLE", "EN", enabled);
    // Only WOBBLE/EN equal to 1 asks the head at start-up.
    if (enabled != 1)
        return;
    link_.QueryHeadVersion();
    // The head's version is shown even when fetching its programs fails.
    ShowCardFields();
    if (link_.FetchWobblePrograms(ini) != 0)
        messages_->Show("自动获取摆动程序失败！");
}

void CLumetraDlg::ShowCardFields()
{
    const CardState& s = link_.state;
    Edit(1041)->setText(QString::fromStdString(s.versionText));
    // A long status shows its beginning, where its key words are; the whole
    // text is the tooltip.
    QLineEdit* status = Edit(1081);
    // Copied from the link's state each time; the edit holds no state of its own.
    status->setText(QString::fromStdString(s.statusText));
    status->setCursorPosition(0);
    status->setToolTip(status->text());
    Edit(1043)->setText(QString::fromStdString(s.headVersionText));
    Edit(1084)->setText(QString::fromStdString(s.headStateText));
    // The port button follows the transport: a port released when its
    // device failed shows closed, and one click opens it again.
    if (auto* ports = findChild<QComboBox*>(Name(kPortListId)))
        OnPortListChanged(ports->currentIndex());
}

void CLumetraDlg::ApplyLanguageTexts()
{
    for (const ControlText& t : kControlTexts) {
        QWidget* w = Control(t.id);
        QString text = Tr(t.key);
        // Groups take the text as their title, buttons as their caption and labels as their text;
        // other control types are left alone.
        if (auto* group = qobject_cast<QGroupBox*>(w)) {
            group->setTitle(text);
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            button->setText(text);
            // Radios and check boxes grow with their text; push buttons keep their fixed
            // rectangles.
            if (!qobject_cast<QPushButton*>(w))
                button->adjustSize();
        } else if (auto* label = qobject_cast<QLabel*>(w)) {
            label->setText(text);
            if (t.fit) {
                // Measured in the window's font. A text 60 pixels wide and 17 high gives an 80×37
                // label, anchored at its top-left.
                QSize extent = QFontMetrics(font()).size(Qt::TextSingleLine, text);
                label->resize(extent.width() + 20, extent.height() + 20);
            }
        }
    }
    // A longer text must not run into its neighbour on the same row.
    for (const auto& [left, right] : {std::pair{1045, 1046}, std::pair{1051, 1052}}) {
        QWidget* l = Control(left);
        QWidget* r = Control(right);
        // right() is the last pixel column. A left radio at x 185 that is 56 wide ends at 240, so
        // its partner moves to 252 or beyond.
        const int free = l->geometry().right() + 12;
        if (r->x() < free)
            r->move(free, r->y());
    }
    ApplyEditTexts();
}

// Runs after the language file loads, because the headers are language texts.
void CLumetraDlg::SetupList()
{
    list_->setColumnCount(4);
    QStringList headers;
    for (const char* key : kListHeaders)
        headers << Tr(key);
    list_->setHorizontalHeaderLabels(headers);
    for (int i = 0; i < 4; ++i)
        list_->setColumnWidth(i, kListWidths[static_cast<size_t>(i)]);
}

void CLumetraDlg::SetTitle()
{
    // Main title, four spaces, the level's title when the level has one, then the user name
    // straight after.
    const std::string_view titleKey = LevelTitleKey(users_.currentLevel);
    QString title = Tr("DLG_TITLE_MAIN") + QStringLiteral("    ");
    if (!titleKey.empty())
        title += Tr(titleKey);
    setWindowTitle(title + QString::fromStdString(users_.currentUserName));
}

// Reads every field as shown, without checking whether its text is a valid number;
// ReadCheckedFields does that check first.
WindowFields CLumetraDlg::ReadFields() const
{
    auto number = [this](int id) { return ParseLeadingDouble(ToStd(Edit(id)->text())); };
    auto checked = [this](int id) { return findChild<QAbstractButton*>(Name(id))->isChecked(); };
    WindowFields f;
    f.currentWave = ParseLeadingInt(ToStd(Edit(1044)->text()));
    f.dForeQunecy = number(1053);
    f.dUpTime = number(1049);
    f.dStableTime = number(1054);
    f.dDownTime = number(1055);
    f.dMaxPower = number(1040);
    f.dEnergy = number(1056);
    f.dCwCycle = number(1097);
    f.dCwDuty = number(1098);
    f.correction = number(1059);
    f.singlePointTime = ParseLeadingInt(ToStd(Edit(1060)->text()));
    // The QCW radio ticked gives 1; anything else is CW, 0.
    f.iCWorQCW = checked(1046) ? 1 : 0;
    f.iPulseorLevel = checked(1052) ? kPulseOn : kPulseOff;
    f.cwFrequencyOn = checked(1091);
    f.wobbleLinked = checked(1127);
    // No wobble choice (-1) reads as program 0.
    f.wobbleNo = std::max(0, findChild<QComboBox*>(Name(1128))->currentIndex());
    return f;
}

// Checks the nine number fields in this order and stops at the first that ParseFieldNumber
// rejects, naming it by the text of its label or button. Only when all pass are the fields read.
std::optional<WindowFields> CLumetraDlg::ReadCheckedFields()
{
    // Each number field with the control whose text names it.
    static constexpr std::array<std::pair<int, int>, 9> kNumberFields = {{
        {1053, 1076}, {1049, 1069}, {1054, 1070}, {1055, 1071}, {1040, 1156},
        {1097, 1080}, {1098, 1083}, {1059, 1154}, {1060, 1147},
    }};
    // Hidden fields are checked too: an entry in the hidden correction field stops the save.
    for (const auto& [id, labelId] : kNumberFields) {
        QLineEdit* edit = Edit(id);
        if (ParseFieldNumber(ToStd(edit->text())))
            continue;
        QString label;
        if (auto* l = qobject_cast<QLabel*>(Control(labelId)))
            label = l->text();
        else if (auto* b = qobject_cast<QAbstractButton*>(Control(labelId)))
            label = b->text();
        messages_->Show(FieldRefusal(ToStd(label.trimmed()), ToStd(edit->text())));
        // A hidden field cannot take the focus, so it is only named in the message.
        if (edit->isVisible()) {
            edit->setFocus(Qt::OtherFocusReason);
            edit->selectAll();
        }
        return std::nullopt;
    }
    return ReadFields();
}

// Correction and single-point time are not written, so they keep what SelectWave or Initialize put
// there.
void CLumetraDlg::WriteWaveFields(const WindowFields& f)
{
    Edit(1044)->setText(FormatIntField(f.currentWave));
    Edit(1053)->setText(FormatDoubleField(f.dForeQunecy));
    Edit(1049)->setText(FormatDoubleField(f.dUpTime));
    Edit(1054)->setText(FormatDoubleField(f.dStableTime));
    Edit(1055)->setText(FormatDoubleField(f.dDownTime));
    Edit(1040)->setText(FormatDoubleField(f.dMaxPower));
    Edit(1056)->setText(FormatDoubleField(f.dEnergy));
    Edit(1097)->setText(FormatDoubleField(f.dCwCycle));
    Edit(1098)->setText(FormatDoubleField(f.dCwDuty));
    auto* wobble = findChild<QComboBox*>(Name(1128));
    // A wobble number outside the chooser's entries leaves it as it was.
    if (f.wobbleNo >= 0 && f.wobbleNo < wobble->count())
        wobble->setCurrentIndex(f.wobbleNo);
    ShowModeControls(f);
}

void CLumetraDlg::ShowModeControls(const WindowFields& f)
{
    auto check = [this](int id, bool on) { findChild<QAbstractButton*>(Name(id))->setChecked(on); };
    const bool cw = IsCw(f.iCWorQCW);
    // setChecked sends no clicked, so showing a waveform does not run OnCw or OnQcw.
    check(cw ? 1045 : 1046, true);
    if (cw) {
        ApplyControlState(kStateCw);
        check(1091, f.cwFrequencyOn);
        ShowCwEdits(f.cwFrequencyOn);
    } else {
        // For QCW the ramp radio is set before the state that shows or hides the ramp times.
        check(RampsOn(f.iPulseorLevel) ? 1052 : 1051, true);
        ApplyControlState(ControlStateFor(f.iCWorQCW, f.iPulseorLevel));
    }
    check(1127, f.wobbleLinked);
}

void CLumetraDlg::ApplyControlState(int state)
{
    // An index outside kControlStates changes nothing.
    if (state < 0 || state >= static_cast<int>(kControlStates.size()))
        return;
    const ControlState& s = kControlStates[static_cast<size_t>(state)];
    for (int id : kRampTimeControls)
        SetShown(Control(id), s.rampTimes);
    for (int id : kQcwControls)
        SetShown(Control(id), s.qcwControls);
    for (int id : kCwCheckControls)
        SetShown(Control(id), s.cwCheck);
    for (int id : kCwEditControls)
        SetShown(Control(id), s.cwEdits);
}

// Unlike a state, which may keep them as they are, this always sets the CW edits' visibility.
void CLumetraDlg::ShowCwEdits(bool shown)
{
    for (int id : kCwEditControls)
        Control(id)->setVisible(shown);
}

void CLumetraDlg::HighlightWaveButton(int number)
{
    for (int n = 0; n < kWaveCount; ++n) {
        QPushButton* button = Button(kWaveButtonFirst + n);
        // Each button gets its group's palette again, clearing the last highlight; only the chosen
        // number turns green, and a number outside the range lights none.
        QPalette palette = button->parentWidget()->palette();
        if (n == number)
            palette.setColor(QPalette::Button, kHighlight);
        button->setPalette(palette);
    }
    ShowWaveButtonFocus(number);
}

void CLumetraDlg::SelectWave(int number)
{
    if (!started_)
        return;
    // An open cell edit is committed before the range check and before unsaved edits are asked
    // about.
    CloseEditor();
    if (number < 0 || number >= kWaveCount)
        return;
    // Cancelled or not saved: the current waveform stays, its button too.
    if (!KeepOrDropEdits(OnDiscard::RestoreTable)) {
        const int current = data_.waves.iNewWaveNumber;
        // The focus returns to the current waveform's button only when it was on a control of the
        // selector group.
        if (QWidget* focused = QApplication::focusWidget(); focused != nullptr && focused->parentWidget() ==
                                                                Control(kWaveButtonFirst + current)->parentWidget())
            Control(kWaveButtonFirst + current)->setFocus(Qt::OtherFocusReason);
        return;
    }
    // The data refused the selection, so nothing on screen changes.
    if (!data_.waves.SelectWave(number))
        return;
    // The correction field shows the new waveform's percent, which WriteWaveFields does not write.
    Edit(1059)->setText(FormatDoubleField(data_.corrections.percent[static_cast<size_t>(number)]));
    HighlightWaveButton(number);
    RebuildList();
    RefreshPreview();
    ShowEditCaptions();
    StartEdits();
}

// Rows and fields both come from the stored waveform, replacing what was typed into the fields.
void CLumetraDlg::RebuildList()
{
    if (!started_)
        return;
    CloseEditor();
    FillRows();
    WriteWaveFields(FieldsFromWave(data_, data_.waves.iNewWaveNumber));
}

void CLumetraDlg::FillRows()
{
    const WaveProgram& wave = data_.waves.Current();
    // Keeps the selection handler from taking the reset as the operator's choice.
    rebuilding_ = true;
    list_->clearSelection();
    // Going to 0 rows first deletes all old items before the new ones are made.
    list_->setRowCount(0);
    const int rows = wave.RowCount();
    list_->setRowCount(rows);
    for (int r = 0; r < rows; ++r) {
        RowCells cells = FormatRow(wave.rows[static_cast<size_t>(r)]);
        for (int c = 0; c < 4; ++c) {
            auto* item = new QTableWidgetItem(QString::fromStdString(cells[static_cast<size_t>(c)]));
            // Enabled and selectable, with no edit flag: only the window's own editors change the
            // cells.
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            list_->setItem(r, c, item);
        }
    }
    rebuilding_ = false;
}

PreviewDrawing CLumetraDlg::PreviewPass(int width, int height)
{
    WaveProgram& wave = data_.waves.Current();
    PreviewDrawing drawing = LayoutPreview(wave, width, height, PreviewMetrics(preview_->font()));
    // The energy is stored in the waveform even when it is not computable; the edit then only
    // shows "—".
    wave.dEnergy = drawing.numbers.energyJ;
    const QString energy = EnergyText(drawing.numbers);
    // Written only on a change, so an equal text is not set again.
    if (Edit(1056)->text() != energy)
        Edit(1056)->setText(energy);
    lastPreview_ = drawing.numbers;
    lastDrawing_ = drawing;
    return drawing;
}

void CLumetraDlg::RefreshPreview()
{
    if (!started_)
        return;
    // Lays out in the preview's current size, then asks for a repaint.
    PreviewPass(preview_->width(), preview_->height());
    preview_->update();
}

void CLumetraDlg::OnCw()
{
    if (!started_)
        return;
    ApplyControlState(kStateCw);
    const bool ticked = findChild<QCheckBox*>(Name(1091))->isChecked();
    // Only the CW frequency flag goes into the waveform here; the other fields wait for a save.
    data_.waves.Current().iEnableCwFreq = ticked ? 1 : 0;
    ShowCwEdits(ticked);
    NoteEdit();
}

void CLumetraDlg::OnQcw()
{
    if (!started_)
        return;
    // Read before the state changes, so the ramp radio's choice picks the QCW state.
    const WindowFields f = ReadFields();
    ApplyControlState(kStateQcw);
    ApplyControlState(RampsOn(f.iPulseorLevel) ? kStateQcwRampOn : kStateQcwRampOff);
    data_.waves.Current().iEnableCwFreq = f.cwFrequencyOn ? 1 : 0;
    ShowCwEdits(false);
    NoteEdit();
}

void CLumetraDlg::OnRampOff()
{
    if (!started_)
        return;
    ApplyControlState(kStateQcwRampOff);
    NoteEdit();
}

void CLumetraDlg::OnRampOn()
{
    if (!started_)
        return;
    ApplyControlState(kStateQcwRampOn);
    NoteEdit();
}

// The frequency flag follows the box into the waveform at once, and the CW edits appear or hide
// with it.
void CLumetraDlg::OnCwFrequency()
{
    if (!started_)
        return;
    const bool ticked = ReadFields().cwFrequencyOn;
    data_.waves.Current().iEnableCwFreq = ticked ? 1 : 0;
    ShowCwEdits(ticked);
    NoteEdit();
}

// The wobble link goes into the waveform at once, as the check box shows it.
void CLumetraDlg::OnWobbleLink()
{
    if (!started_)
        return;
    data_.waves.Current().iEnableWobble = ReadFields().wobbleLinked ? 1 : 0;
    NoteEdit();
}

void CLumetraDlg::OnAppend()
{
    if (!started_)
        return;
    CloseEditor();
    // Each row change asks the edit gate first; a refusal leaves the rows as they are.
    if (!gate_.Ask(*messages_))
        return;
    if (AppendRow(data_.waves.Current()) == kRowListFull) {
        messages_->Show(ToStd(Tr("DLG_TEXT_COM_28")));
        return;
    }
    ShowRowChange();
}

void CLumetraDlg::OnInsert()
{
    if (!started_)
        return;
    CloseEditor();
    if (!gate_.Ask(*messages_))
        return;
    // Uses the last row selected, which survives FillRows; no selection at all is refused with a
    // message.
    switch (InsertRow(data_.waves.Current(), selectedRow_)) {
    case kRowListFull:
        messages_->Show(ToStd(Tr("DLG_TEXT_COM_28")));
        return;
    case kRowNoSelection:
        messages_->Show(ToStd(Tr("DLG_TEXT_COM_29")));
        return;
    default:
        break;
    }
    ShowRowChange();
}

void CLumetraDlg::OnDelete()
{
    if (!started_)
        return;
    CloseEditor();
    if (!gate_.Ask(*messages_))
        return;
    // Other results show nothing and leave the list as it was.
    if (DeleteRow(data_.waves.Current(), selectedRow_) == kRowOk)
        ShowRowChange();
}

void CLumetraDlg::OnClear()
{
    if (!started_)
        return;
    CloseEditor();
    if (!gate_.Ask(*messages_))
        return;
    // Clearing also asks about unsaved edits; declining either question keeps the rows.
    if (!KeepOrDropEdits(OnDiscard::Nothing))
        return;
    ClearRows(data_.waves.Current());
    ShowRowChange();
}

void CLumetraDlg::ShowRowChange()
{
    // Only the rows: what the operator typed into the fields stays.
    FillRows();
    RefreshPreview();
    NoteEdit();
}

SaveContext CLumetraDlg::MakeSaveContext()
{
    // Bundles the data, gate, sink and log with the clock, user and language for the save code.
    // One callback recaptions Save during the save; the other marks the edit history saved.
    SaveContext context{data_, gate_, *messages_, *modificationLog_};
    context.clock = clock_;
    context.user = users_.currentUserName;
    context.languageType = languageType_;
    context.setSaveCaption = [this](const std::string& caption) {
        QPushButton* save = Button(1034);
        save->setText(QString::fromStdString(caption));
        // Repainted at once, so the caption shows while the save is still running.
        if (save->isVisible())
            save->repaint();
    };
    context.saved = [this] {
        editHistory_.MarkSaved(CurrentEditState());
        UpdateEditActions();
    };
    return context;
}

void CLumetraDlg::OnSave()
{
    SaveShown();
}

bool CLumetraDlg::SaveShown()
{
    if (!started_)
        return false;
    CloseEditor();
    // Typing not yet taken belongs to the save.
    NoteEdit();
    // A refused field stops the save before anything is written.
    std::optional<WindowFields> checked = ReadCheckedFields();
    if (!checked)
        return false;
    WindowFields fields = *checked;
    SaveContext context = MakeSaveContext();
    const SaveOutcome outcome = SaveCurrentWaveform(context, fields);
    // The energy edit is recomputed from the stored waveform, whatever the outcome.
    Edit(1056)->setText(EnergyText(ComputePreviewNumbers(data_.waves.Current())));
    // A STOP row was added, so rows and fields are shown again from the data.
    if (outcome == SaveOutcome::StopAppended) {
        RebuildList();
        NoteEdit();
    }
    preview_->update();
    // True only for Saved; every other outcome counts as not saved.
    return outcome == SaveOutcome::Saved;
}

void CLumetraDlg::OnDownload()
{
    if (!started_)
        return;
    CloseEditor();
    NoteEdit();
    std::optional<WindowFields> checked = ReadCheckedFields();
    if (!checked) {
        // The download caption in the window's language is put back.
        Button(1032)->setText(Tr("IDC_DOWN_LOAD_BUTTON"));
        return;
    }
    WindowFields fields = *checked;
    SaveContext save = MakeSaveContext();
    DownloadContext context{save, link_};
    context.setDownloadCaption = [this](const std::string& caption) {
        QPushButton* download = Button(1032);
        download->setText(QString::fromStdString(caption));
        if (download->isVisible())
            download->repaint();
    };
    // On screen only: the waveform keeps its link until the next save.
    context.clearWobbleCheck = [this] { findChild<QCheckBox*>(Name(1127))->setChecked(false); };
    // Saves and then sends the current waveform through the link with the checked fields.
    DownloadCurrentWaveform(context, fields);
    Edit(1056)->setText(EnergyText(ComputePreviewNumbers(data_.waves.Current())));
    // The save may have appended a STOP row. Only the rows are redrawn: a
    // save that stopped at a check left the operator's fields uncommitted.
    FillRows();
    NoteEdit();
    ShowCardFields();
    preview_->update();
}

void CLumetraDlg::OnSingleEmission()
{
    if (!started_)
        return;
    if (!gate_.Ask(*messages_))
        return;
    // Remembered so that a toggle that leaves the state unchanged shows nothing.
    const bool wasActive = link_.state.singleEmissionActive;
    // Starts or stops the current waveform's emission with the typed time; a refused time sets the
    // field back to 10.
    if (!link_.ToggleSingleEmission(data_.waves.iNewWaveNumber, ToStd(Edit(1060)->text()))) {
        Edit(1060)->setText(QStringLiteral("10"));
        return;
    }
    if (link_.state.singleEmissionActive == wasActive)
        return;
    ShowSingleEmission();
    // Any earlier end timer is dropped, whether the emission started or stopped.
    singleShotEnd_->stop();
    if (link_.state.singleEmissionActive) {
        // The card ends the emission after its time; the caption follows it
        // then instead of offering to stop what has already stopped.
        const double ms = ParseLeadingDouble(ToStd(Edit(1060)->text()));
        // The typed ms as the timer's interval, capped at the int range: 1500.5 ms waits 1500.
        singleShotEnd_->start(static_cast<int>(std::min(ms, 2147483647.0)));
    }
}

// The caption offers to stop while the emission runs.
void CLumetraDlg::ShowSingleEmission()
{
    Button(1147)->setText(link_.state.singleEmissionActive ? QStringLiteral("停止") : Tr("IDC_BUTTON_MARKPOINT"));
}

void CLumetraDlg::OnPortButton()
{
    if (!started_)
        return;
    // List index 0 is port 1.
    const int port = findChild<QComboBox*>(Name(kPortListId))->currentIndex() + 1;
    link_.OpenPort(port);
    ShowCardFields();
}

void CLumetraDlg::OnPortListChanged(int index)
{
    // The caption says what a click would do for the listed port.
    Button(kPortButtonId)->setText(link_.PortOpen(index + 1) ? QStringLiteral("关闭串口") : QStringLiteral("打开串口"));
}

void CLumetraDlg::OnComSettings()
{
    if (!started_)
        return;
    CloseEditor();
    // Runs through runner_, modally unless a runner was set.
    CComSettingDlg dialog(port_.PortMap(), this);
    runner_(dialog);
}

void CLumetraDlg::OnAutoCheck()
{
    if (!started_)
        return;
    CloseEditor();
    // The check gets the link, the run data file in the program folder and the waveforms' maximum
    // power.
    CAutoCheckDlg dialog(link_, *messages_, folder_ / kRunDataFileName, data_.waves.dMaxPower, this);
    runner_(dialog);
    // The version query at its opening may have found the card gone.
    ShowCardFields();
}

void CLumetraDlg::OnExit()
{
    // No started_ test: Exit is the one control still enabled when the language file fails to
    // load.
    if (!KeepOrDropEdits(OnDiscard::Nothing))
        return;
    // The log-off is written only once the exit is sure.
    WriteLogOffRecord(clock_, users_.currentUserName);
    done(QDialog::Rejected);
}

void CLumetraDlg::OnPowerLimits()
{
    if (!started_)
        return;
    CloseEditor();
    // The item is greyed for the levels that may not use it; the lock flag,
    // which nothing clears, would refuse every level it is enabled for.
    if (!MayEditWaveforms(users_.currentLevel)) {
        messages_->Show(ToStd(Tr("DLG_TEXT_COM_32")));
        return;
    }
    if (!gate_.Ask(*messages_))
        return;
    // Edits data_.limits, the same table the history window draws.
    CEditDlg dialog(data_.limits, *messages_, this);
    runner_(dialog);
}

void CLumetraDlg::OnPowerMap()
{
    if (!started_)
        return;
    CloseEditor();
    // Everyone may look; only the levels that edit waveforms change what
    // the laser gets, and each change is recorded with its old value.
    CPowerCurDlg dialog(data_.powerMap, folder_, *messages_, this, MayEditWaveforms(users_.currentLevel),
                        [this](const PowerMapTable& before, const PowerMapTable& after) {
                            // Each change the dialog reports is written with the table before and
                            // after, under the current user.
                            WriteChangeRecord(*modificationLog_, clock_,
                                              ChangeRecord(clock_(), users_.currentUserName, "功率映射",
                                                           PowerMapChanges(before, after)));
                        });
    runner_(dialog);
}

void CLumetraDlg::OnWobbleEditor()
{
    if (!started_)
        return;
    CloseEditor();
    if (!gate_.Ask(*messages_))
        return;
    // The menu item's own text is the editor's title, in the window's language.
    QString title = MenuAction(32780)->text();
    // Without its keyboard letter: "(&W)" after a Chinese text, "&" in others.
    title.remove(QRegularExpression(QStringLiteral("\\(&[^)]\\)$")));
    // "Edit(&W)" and "&Edit" both become "Edit".
    title.remove(QLatin1Char('&'));
    ProgramEdit dialog(link_, *messages_, title, this);
    runner_(dialog);
}

void CLumetraDlg::OnPowerMonitor()
{
    if (!started_)
        return;
    CloseEditor();
    // The monitor gets the link, the clock and the waveforms' maximum power.
    CDemoDlg dialog(link_, *messages_, this, clock_);
    dialog.SetMaxPower(data_.waves.dMaxPower);
    runner_(dialog);
    // The version query at its opening may have found the card gone.
    ShowCardFields();
}

void CLumetraDlg::OpenRecord()
{
    const CReadWriteOperate ini;
    record_.SetStation(StationName(ini));
    record_.SetClock(clock_);
    // 0 when the folder was free. Otherwise the message names the other holder's number, or "?"
    // when that number is negative.
    const long other = folderLock_.Claim(folder_);
    if (other != 0)
        messages_->Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_308"),
                                 {folder_.string(), other > 0 ? FormatInt(other) : std::string("?"),
                                  RecordFilePath(folder_).string()}));
    // Opened even when another holder was found; the message only warns.
    record_.Open(RecordFilePath(folder_));
    SetActiveRecord(&record_);
    // The fleet status starts with the record just made active.
    fleetStatus_->Start(folder_, record_, *messages_);
}

CHistoryDlg* CLumetraDlg::History() const
{
    return history_.data();
}

void CLumetraDlg::OnHistory()
{
    if (!started_)
        return;
    CloseEditor();
    // One history window at a time: made on first use and deleted when closed, then made again
    // next time; another click only brings it forward.
    if (history_ == nullptr) {
        history_ = new CHistoryDlg(record_, data_.limits, *messages_, this);
        history_->setAttribute(Qt::WA_DeleteOnClose);
    }
    history_->show();
    history_->raise();
    history_->activateWindow();
}

void CLumetraDlg::OnAbout()
{
    CAboutDlg dialog(this);
    runner_(dialog);
}

void CLumetraDlg::OnListDoubleClick(const QPoint& position)
{
    const QModelIndex index = list_->indexAt(position);
    if (!index.isValid()) {
        // A double-click outside every cell commits an open edit when the gate allows.
        if (started_ && gate_.Ask(*messages_))
            CloseEditor();
        return;
    }
    OpenEditorAt(index.row(), index.column());
}

void CLumetraDlg::OpenEditorAt(int row, int column)
{
    if (!started_)
        return;
    if (!gate_.Ask(*messages_))
        return;
    const WaveProgram& wave = data_.waves.Current();
    const CellEditor kind = EditorForCell(wave, row, column);
    // A cell that takes no editor commits the open one instead.
    if (kind == CellEditor::None) {
        CloseEditor();
        return;
    }
    if (EditorOpen()) {
        const bool sameCell = editWave_ == data_.waves.iNewWaveNumber && editRow_ == row && editColumn_ == column;
        // Same kind means a number editor for a number cell, or a chooser of the matching sort,
        // command or condition. The same cell with the same kind is only focused again.
        const bool sameKind = (kind == CellEditor::Number) == (numberEditor_ != nullptr) &&
                              (chooser_ == nullptr || conditionChooser_ == (kind == CellEditor::ConditionChooser));
        if (sameCell && sameKind) {
            if (numberEditor_ != nullptr)
                numberEditor_->setFocus();
            else
                chooser_->setFocus();
            return;
        }
        CloseEditor();
    }
    if (kind == CellEditor::Number)
        OpenNumberEditor(row, column);
    else
        OpenChooser(row, column, kind == CellEditor::ConditionChooser);
}

void CLumetraDlg::OpenNumberEditor(int row, int column)
{
    const QModelIndex index = list_->model()->index(row, column);
    auto* editor = new QLineEdit(list_->viewport());
    // Number 60000 marks the number editor; 60001 marks the chooser.
    editor->setObjectName(QStringLiteral("60000"));
    editor->setFont(list_->font());
    editor->setFrame(false);
    // One pixel in from each edge, so the grid lines stay visible.
    editor->setGeometry(list_->visualRect(index).adjusted(1, 1, -1, -1));
    QTableWidgetItem* item = list_->item(row, column);
    // The cell's text as shown, for CommitEditedCell to compare with what is typed.
    editShown_ = item != nullptr ? item->text() : QString();
    editor->setText(editShown_);
    // Typing replaces the cell's text rather than landing before its unit.
    editor->selectAll();
    editWave_ = data_.waves.iNewWaveNumber;
    editRow_ = row;
    editColumn_ = column;
    numberEditor_ = editor;
    editor->show();
    editor->setFocus(Qt::OtherFocusReason);
}

void CLumetraDlg::OpenChooser(int row, int column, bool condition)
{
    const QModelIndex index = list_->model()->index(row, column);
    const QRect cell = list_->visualRect(index);
    auto* chooser = new QComboBox(list_->viewport());
    chooser->setObjectName(QStringLiteral("60001"));
    chooser->setFont(list_->font());
    // Editable, so a command or condition can be typed.
    chooser->setEditable(true);
    chooser->setInsertPolicy(QComboBox::NoInsert);
    // Typed text adds no item and is not completed.
    chooser->setCompleter(nullptr);
    if (condition) {
        for (std::string_view c : kConditions)
            chooser->addItem(QString::fromUtf8(c.data(), static_cast<qsizetype>(c.size())));
    } else {
        for (std::string_view c : kCommands)
            chooser->addItem(QString::fromUtf8(c.data(), static_cast<qsizetype>(c.size())));
    }
    chooser->setCurrentIndex(0);
    QTableWidgetItem* item = list_->item(row, column);
    // Shows the cell's text, which need not match an item.
    chooser->setEditText(item != nullptr ? item->text() : QString());
    // At least as tall as the combo box needs, even when the row is lower.
    chooser->setGeometry(cell.x(), cell.y(), list_->columnWidth(column),
                         std::max(cell.height(), chooser->minimumSizeHint().height()));
    editWave_ = data_.waves.iNewWaveNumber;
    editRow_ = row;
    editColumn_ = column;
    conditionChooser_ = condition;
    choiceMade_ = false;
    chooser_ = chooser;
    chooser->show();
    chooser->setFocus(Qt::OtherFocusReason);
    chooser->showPopup();
    // Connected only now: while opening, the combo box matches the cell's
    // text against its items and reports that as a choice. Arrow keys change
    // the selection without closing; a pick in the list (mouse or Enter)
    // also closes the chooser, once the combo box is done with the event.
    auto remember = [this, chooser, condition](int chosen) {
        // A signal from a chooser already closed, or -1 from cleared text, changes nothing.
        if (chooser != chooser_ || chosen < 0)
            return;
        choiceMade_ = true;
        if (condition)
            lastConditionChoice_ = chosen;
        else
            lastCommandChoice_ = chosen;
    };
    connect(chooser, &QComboBox::currentIndexChanged, this, remember);
    connect(chooser, &QComboBox::activated, this, [this, chooser, remember](int chosen) {
        remember(chosen);
        // The closed combo box also reports arrow keys as activations; only
        // a pick in the dropped-down list closes the chooser.
        if (!pickInList_)
            return;
        QTimer::singleShot(0, this, [this, chooser] {
            if (chooser == chooser_)
                FinishEditing(true);
        });
    });
}

// Commits whichever editor is open; nothing happens when none is.
void CLumetraDlg::CloseEditor()
{
    if (numberEditor_ != nullptr)
        CommitNumberEditor();
    else if (chooser_ != nullptr)
        CommitChooser();
}

void CLumetraDlg::FinishEditing(bool commit)
{
    if (!EditorOpen())
        return;
    if (commit) {
        CloseEditor();
    } else {
        // Discarding drops the typed text, so the cell and the waveform keep what they had.
        QWidget* editor = numberEditor_ != nullptr ? static_cast<QWidget*>(numberEditor_) : chooser_;
        numberEditor_ = nullptr;
        chooser_ = nullptr;
        DropEditorWidget(editor);
        editRow_ = editColumn_ = -1;
    }
    // The keyboard goes on in the list, on the cell just edited.
    list_->setFocus(Qt::OtherFocusReason);
}

void CLumetraDlg::DropEditorWidget(QWidget* editor)
{
    // A focused widget that is hidden hands the focus on as Tab would, and
    // the list would take that as a move to its next cell.
    if (editor->isAncestorOf(QApplication::focusWidget()) || editor->hasFocus())
        list_->setFocus(Qt::OtherFocusReason);
    editor->hide();
    // deleteLater, because the editor may still be handling its own key event.
    editor->deleteLater();
}

void CLumetraDlg::SetCellText(int row, int column, const QString& text)
{
    // Writes only while the edited waveform is still the one shown and the row exists.
    if (editWave_ != data_.waves.iNewWaveNumber || row < 0 || row >= list_->rowCount())
        return;
    if (QTableWidgetItem* item = list_->item(row, column))
        item->setText(text);
}

bool CLumetraDlg::CommitNumberEditor()
{
    QLineEdit* editor = numberEditor_;
    numberEditor_ = nullptr;
    // Forgotten before it is hidden, so the focus it loses now commits nothing.
    const QString text = editor->text();
    DropEditorWidget(editor);
    const int row = editRow_;
    const int column = editColumn_;
    SetCellText(row, column, text);
    // The waveform that was edited, even if another is now shown.
    WaveProgram& wave = data_.waves.programs[static_cast<size_t>(editWave_)];
    // Checks the typed text against the text as shown and the maximum power.
    const RowResult result =
        CommitEditedCell(wave, row, column, ToStd(editShown_), ToStd(text), data_.waves.dMaxPower);
    const CommitRefusal refusal = DescribeCommit(result, wave, row, column, data_.waves.dMaxPower, ToStd(text));
    // DescribeCommit may give the cell a text other than the one typed, a message, or both.
    if (refusal.cellText)
        SetCellText(row, column, QString::fromStdString(*refusal.cellText));
    if (!refusal.message.empty())
        messages_->Show(refusal.message);
    editRow_ = editColumn_ = -1;
    RefreshPreview();
    NoteEdit();
    // Taken means accepted or unchanged; MoveEditor stays on a cell that was refused.
    return result == kRowOk || result == kRowUnchanged;
}

void CLumetraDlg::CommitChooser()
{
    QComboBox* chooser = chooser_;
    chooser_ = nullptr;
    const QString text = chooser->currentText();
    // The list is closed before the widget is dropped.
    chooser->hidePopup();
    DropEditorWidget(chooser);
    const int row = editRow_;
    const int column = editColumn_;
    SetCellText(row, column, text);
    WaveProgram& wave = data_.waves.programs[static_cast<size_t>(editWave_)];
    // A condition commits its typed text as it is. A command commits only once chosen from the
    // list, by Tab or by a matching typed name, and fills the two parameter cells that
    // ChooseCommand returns.
    if (conditionChooser_) {
        CommitCondition(wave, row, ToStd(text));
    } else if (choiceMade_ && row >= 0 && row < wave.RowCount()) {
        // The command gets the last condition chosen in any chooser, kept across editors.
        const auto cells = ChooseCommand(wave, row, lastCommandChoice_, ConditionText(lastConditionChoice_));
        SetCellText(row, 2, QString::fromStdString(cells[0]));
        SetCellText(row, 3, QString::fromStdString(cells[1]));
    }
    editRow_ = editColumn_ = -1;
    RefreshPreview();
    NoteEdit();
}

bool CLumetraDlg::EditorKey(QObject* watched, QKeyEvent* event)
{
    const int key = event->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    const bool tab = key == Qt::Key_Tab || key == Qt::Key_Backtab;
    // Shift+Tab arrives as Backtab; either way the step is -1.
    const int step = key == Qt::Key_Backtab || (event->modifiers() & Qt::ShiftModifier) ? -1 : 1;
    // Presses act; releases of the same keys are swallowed too, so no control sees half a key.
    if (numberEditor_ != nullptr && watched == numberEditor_) {
        if (tab) {
            if (event->type() == QEvent::KeyPress)
                MoveEditor(step);
            return true;
        }
        if (enter || key == Qt::Key_Escape) {
            if (event->type() == QEvent::KeyPress)
                FinishEditing(key != Qt::Key_Escape);
            return true;
        }
        return false;
    }
    // Tab in the dropped-down list: its keys reach the popup's window, not the chooser.
    if (chooser_ != nullptr && tab) {
        // Tab in the dropped-down list takes the highlighted item.
        auto* widget = qobject_cast<QWidget*>(watched);
        QAbstractItemView* view = chooser_->view();
        if (view->isVisible() && widget != nullptr && widget->window() == view->window()) {
            if (event->type() == QEvent::KeyPress) {
                const QModelIndex highlighted = view->currentIndex();
                if (highlighted.isValid()) {
                    chooser_->setCurrentIndex(highlighted.row());
                    choiceMade_ = true;
                    (conditionChooser_ ? lastConditionChoice_ : lastCommandChoice_) = highlighted.row();
                }
                chooser_->hidePopup();
                MoveEditor(step);
            }
            return true;
        }
    }
    if (chooser_ != nullptr && (watched == chooser_ || watched == chooser_->lineEdit())) {
        // With its list dropped down the keys are the list's.
        if (chooser_->view()->isVisible())
            return false;
        if (tab) {
            if (event->type() == QEvent::KeyPress) {
                if (!conditionChooser_) {
                    // MatchFixedString ignores case, so a typed name that matches an item counts
                    // as choosing it.
                    const int typed = chooser_->findText(chooser_->currentText().trimmed(), Qt::MatchFixedString);
                    if (typed >= 0) {
                        choiceMade_ = true;
                        lastCommandChoice_ = typed;
                    }
                }
                MoveEditor(step);
            }
            return true;
        }
        if (enter || key == Qt::Key_Escape) {
            if (event->type() == QEvent::KeyPress) {
                if (enter && !conditionChooser_) {
                    // A typed command name counts as choosing it.
                    const int typed = chooser_->findText(chooser_->currentText().trimmed(), Qt::MatchFixedString);
                    if (typed >= 0) {
                        choiceMade_ = true;
                        lastCommandChoice_ = typed;
                    }
                }
                FinishEditing(key != Qt::Key_Escape);
            }
            return true;
        }
        return false;
    }
    // Enter or F2 on the list opens the editor of the current cell.
    if (watched == list_ && !EditorOpen() && (enter || key == Qt::Key_F2)) {
        if (event->type() == QEvent::KeyPress) {
            const QModelIndex current = list_->currentIndex();
            if (current.isValid())
                OpenEditorAt(current.row(), current.column());
        }
        return true;
    }
    // Tab on the list moves between cells and leaves past the last one.
    if (watched == list_ && !EditorOpen() && tab) {
        if (event->type() == QEvent::KeyPress)
            return MoveInList(step);
        return true;
    }
    // Delete opens the cell's editor empty rather than clearing the cell, so the change is
    // committed like typing.
    if (watched == list_ && !EditorOpen() && key == Qt::Key_Delete) {
        if (event->type() == QEvent::KeyPress)
            ClearCellEditor();
        return true;
    }
    return false;
}

void CLumetraDlg::MoveEditor(int step)
{
    const int wave = editWave_;
    const int row = editRow_;
    const int column = editColumn_;
    // Set to false only when a number editor refuses its value.
    bool taken = true;
    if (numberEditor_ != nullptr)
        taken = CommitNumberEditor();
    else if (chooser_ != nullptr)
        CommitChooser();
    list_->setFocus(Qt::OtherFocusReason);
    // The waveform changed during the commit, so the move ends.
    if (wave != data_.waves.iNewWaveNumber)
        return;
    // A refused value is typed again in the same cell.
    const std::optional<std::pair<int, int>> next =
        taken ? NextCell(data_.waves.Current(), row, column, step) : std::optional<std::pair<int, int>>({row, column});
    // No next cell, so editing ends on the cell just edited.
    if (!next) {
        list_->setCurrentCell(row, column);
        return;
    }
    list_->setCurrentCell(next->first, next->second);
    OpenEditorAt(next->first, next->second);
}

bool CLumetraDlg::MoveInList(int step)
{
    const QModelIndex current = list_->currentIndex();
    // Without a current cell the search starts before the first cell (row 0, column -1) going
    // forward, or after the last row going back.
    const std::optional<std::pair<int, int>> next =
        current.isValid() ? NextCell(data_.waves.Current(), current.row(), current.column(), step)
                          : NextCell(data_.waves.Current(), step > 0 ? 0 : data_.waves.Current().RowCount(),
                                     step > 0 ? -1 : 0, step);
    if (next) {
        list_->setCurrentCell(next->first, next->second);
        return true;
    }
    // Past the last cell the keyboard goes on to the next control.
    focusNextPrevChild(step > 0);
    return true;
}

void CLumetraDlg::ClearCellEditor()
{
    const QModelIndex current = list_->currentIndex();
    if (!current.isValid())
        return;
    // A refusal by the gate leaves no editor, so nothing is cleared.
    OpenEditorAt(current.row(), current.column());
    if (numberEditor_ != nullptr)
        numberEditor_->clear();
    else if (chooser_ != nullptr)
        chooser_->setEditText(QString());
}

bool CLumetraDlg::eventFilter(QObject* watched, QEvent* event)
{
    // A click or key in the chooser's dropped-down list: what it activates
    // is a pick. The mark lasts until that event has been handled.
    auto* receiver = qobject_cast<QWidget*>(watched);
    const QEvent::Type type = event->type();
    // (Enter picks on its shortcut check, before the key press.)
    if (chooser_ != nullptr &&
        (type == QEvent::MouseButtonRelease || type == QEvent::KeyPress || type == QEvent::ShortcutOverride) &&
        receiver != nullptr && receiver->window() == chooser_->view()->window() && !pickInList_) {
        // Set once per event and cleared on the next turn of the loop, so the activated signal
        // that event causes sees it.
        pickInList_ = true;
        QTimer::singleShot(0, this, [this] { pickInList_ = false; });
    }
    // A key, click, wheel or move of the mouse from the devices is someone
    // at the machine; Qt's own moves (a widget appearing under a still
    // mouse) are not.
    if (event->spontaneous() && (type == QEvent::KeyPress || type == QEvent::MouseButtonPress ||
                                 type == QEvent::Wheel || type == QEvent::MouseMove)) {
        bool moved = true;
        if (type == QEvent::MouseMove) {
            const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
            // A move to the same spot does not count as input.
            moved = at != lastMousePosition_;
            lastMousePosition_ = at;
        }
        // Clicks, keys and wheel turns always count; a move counts only when the position changed.
        if (moved)
            idle_.Input(idleNow_());
    }
    switch (event->type()) {
    case QEvent::ShortcutOverride: {
        // Undo and redo in the fields and cells step through the waveform's
        // history rather than the field's own typing.
        auto* keyEvent = static_cast<QKeyEvent*>(event);
        if (started_ && TakesHistoryKeys(watched) &&
            (keyEvent->matches(QKeySequence::Undo) || keyEvent->matches(QKeySequence::Redo) ||
             keyEvent->keyCombination() == QKeyCombination(Qt::ControlModifier, Qt::Key_Y))) {
            // Ignored and swallowed as an override, so the window's undo and redo shortcuts take
            // the key instead of the field.
            keyEvent->ignore();
            return true;
        }
        break;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        auto* keyEvent = static_cast<QKeyEvent*>(event);
        if (started_ && EditorKey(watched, keyEvent))
            return true;
        if (started_ && WaveButtonKey(watched, keyEvent))
            return true;
        // Enter and Escape neither close the window nor press a button.
        const int key = keyEvent->key();
        // Other keys go on to their controls.
        if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Escape)
            break;
        auto* widget = qobject_cast<QWidget*>(watched);
        // Only for this window's widgets; other windows keep Enter and Escape.
        if (widget != nullptr && widget->window() == this)
            return true;
        break;
    }
    case QEvent::MouseButtonDblClick:
        // Only the list's viewport; double-clicks elsewhere pass on.
        if (watched == list_->viewport()) {
            // The editor opens when the button comes up: a drop-down shown
            // while the button is still down would take that release as a
            // pick and close at once.
            pendingDoubleClick_ = static_cast<QMouseEvent*>(event)->position().toPoint();
            return true;
        }
        break;
    case QEvent::MouseButtonRelease:
        // The release that ends the remembered double-click opens the editor.
        if (watched == list_->viewport() && pendingDoubleClick_) {
            const QPoint position = *pendingDoubleClick_;
            pendingDoubleClick_.reset();
            OnListDoubleClick(position);
            return true;
        }
        break;
    case QEvent::FocusIn: {
        // Tab into a group of radios lands on its chosen one.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        auto* radio = qobject_cast<QRadioButton*>(watched);
        if (radio != nullptr && radio->window() == this && !radio->isChecked() && radio->group() != nullptr &&
            (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)) {
            // Only when the chosen radio is visible; otherwise the focus stays where Tab put it.
            if (QAbstractButton* chosen = radio->group()->checkedButton(); chosen != nullptr && chosen->isVisible())
                chosen->setFocus(reason);
        }
        break;
    }
    case QEvent::FocusOut: {
        // Only the focus moving to another control of this window is a
        // loss: the drop-down opening, a message box or another program
        // taking the window's activation leave the editor open.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // Those reasons leave any editor open.
        if (reason == Qt::PopupFocusReason || reason == Qt::ActiveWindowFocusReason)
            break;
        // Any other focus loss commits the number editor.
        if (numberEditor_ != nullptr && watched == numberEditor_) {
            CommitNumberEditor();
            break;
        }
        if (chooser_ != nullptr && (watched == chooser_ || watched == chooser_->lineEdit())) {
            // Its own list or its own text field taking the focus is no loss.
            if (chooser_->view()->isVisible())
                break;
            QWidget* now = QApplication::focusWidget();
            if (now == chooser_ || now == chooser_->lineEdit())
                break;
            CommitChooser();
        }
        break;
    }
    default:
        break;
    }
    // Events not swallowed above go on to their receiver.
    return QDialog::eventFilter(watched, event);
}

} // namespace lumetra
