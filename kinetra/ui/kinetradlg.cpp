/*
 * The board console's window: builds every widget with its numeric object name and wires buttons
 * to CKinetraConsole operations. Data moves in both directions through console_->values.
 * ReadControls copies the widgets into it, and WriteControls pushes its state back and syncs the
 * traffic log edit. A QTimer drives console_->Tick(), and inTick_ is set for that call so a poll
 * never rewrites what the engineer is typing and leaves the log where they are reading. Messages
 * go to sink_, which is the QMessageBox sink unless SetMessageSink replaced it. File pickers and
 * the About box run through the chooseFile_ and runDialog_ callables.
 */
#include "kinetradlg.h"

#include "boardprotocol.h"
#include "loadparamsdlg.h"
#include "portmap.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>

namespace kinetra {

namespace {

// Both overloads read the bytes as UTF-8.
QString U(const char* text) { return QString::fromUtf8(text); }
QString U(const std::string& text) { return QString::fromStdString(text); }

// The board's bytes, one character each.
QString Bytes(const std::string& bytes) { return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size())); }
// The traffic log's text (UTF-8) as the edit shows it: without the frames'
// carriage returns, each line ends in a line feed.
QString LogText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Only '\r' bytes are dropped. Every other byte stays, so the two-byte UTF-8 characters the
    // traffic log writes for high frame bytes stay whole.
    for (char c : text)
        if (c != '\r')
            out += c;
    return QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size()));
}
// A field's text, set only when it differs: an unchanged field keeps its
// cursor and selection.
void SetText(QLineEdit* edit, const QString& text)
{
    if (edit->text() != text)
        edit->setText(text);
}
// A style set again costs a re-polish on every exchange; set it on change.
void SetStyle(QWidget* widget, const char* css)
{
    const QString style = QString::fromLatin1(css);
    if (widget->styleSheet() != style)
        widget->setStyleSheet(style);
}
// What the operator typed, as UTF-8 (digits read the same either way).
std::string Typed(const QString& text) { return text.toStdString(); }

// Per connector: the group's title, the pin number printed on its first OUT and first IN box
// (later boxes count up from there), and each box's object name.
struct ConnectorIds {
    const char* name;
    int outFirstPin;
    std::array<int, 11> out;
    int inFirstPin;
    std::array<int, 10> in;
};

// In the order of the console's connectors: LASER, CH1 … CH4.
const ConnectorIds kConnectorIds[kConnectors] = {
    {"LASER", 3, {1160, 1161, 1162, 1163, 1164, 1165, 1166, 1167, 1168, 1169, 1170},
     16, {1176, 1177, 1178, 1179, 1180, 1181, 1182, 1183, 1184, 1185}},
    {"CH1", 16, {1067, 1068, 1069, 1070, 1073, 1074, 1075, 1076, 1077, 1078},
     3, {1111, 1112, 1113, 1114, 1115, 1116, 1117, 1118, 1119, 1120}},
    {"CH2", 16, {1127, 1128, 1129, 1130, 1131, 1132, 1133, 1134, 1135, 1136},
     3, {1143, 1144, 1145, 1146, 1147, 1148, 1149, 1150, 1151, 1152}},
    {"CH3", 16, {1141, 1142, 1210, 1153, 1154, 1155, 1156, 1157, 1158, 1159},
     3, {1171, 1172, 1173, 1174, 1175, 1186, 1187, 1188, 1189, 1190}},
    {"CH4", 16, {1191, 1192, 1211, 1193, 1194, 1195, 1196, 1197, 1198, 1199},
     3, {1200, 1201, 1202, 1203, 1204, 1205, 1206, 1207, 1208, 1209}},
};

// Two digits, e.g. pin 3 is labelled "03".
QString Pin(int pin) { return QString::asprintf("%02d", pin); }

// The window icon is drawn at run time: white strokes on a blue disc, 32 by 32 pixels.
QIcon ApplicationIcon()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x2a, 0x6f, 0xb0));
    p.setPen(Qt::NoPen);
    p.drawEllipse(2, 2, 28, 28);
    p.setPen(QPen(Qt::white, 3));
    p.drawLine(11, 8, 11, 24);
    p.drawLine(11, 16, 22, 8);
    p.drawLine(13, 15, 22, 24);
    return QIcon(pixmap);
}

} // namespace

// Modal with no icon; returns when the operator presses OK.
void QtMessageSink::Show(const std::string& text)
{
    QMessageBox box(QMessageBox::NoIcon, U("Kinetra"), U(text), QMessageBox::Ok, parent_);
    box.exec();
}

// True only for OK; Cancel or closing the box gives false.
bool QtMessageSink::Ask(const std::string& text, const std::string& caption)
{
    QMessageBox box(QMessageBox::Warning, U(caption), U(text), QMessageBox::Ok | QMessageBox::Cancel, parent_);
    return box.exec() == QMessageBox::Ok;
}

// True only when the load dialog is accepted.
bool QtMessageSink::ConfirmLoad(const std::string& file, const std::vector<ParameterRow>& rows)
{
    CLoadParamsDlg dialog(file, rows, parent_);
    return dialog.exec() == QDialog::Accepted;
}

CKinetraDlg::CKinetraDlg(QWidget* parent)
    : QDialog(parent), boxes_(this), sink_(&boxes_)
{
    // The port's notifier looks sink_ up at each call, so a sink set later with SetMessageSink
    // also gets the port's messages.
    console_ = std::make_unique<CKinetraConsole>(*this, proxy_, port_);
    port_.SetNotifier([this](const std::string& text) { sink_->Show(text); });
    runDialog_ = [](QDialog& dialog) { return dialog.exec(); };
    chooseFile_ = [this](bool save, const QString& caption, const QString& suggested) {
        // The filter follows the suggested name: a ".ini" name offers board parameter files, any
        // other name offers text files.
        const QString filter = suggested.endsWith(".ini") ? U("板卡参数 (*.ini);;所有文件 (*)")
                                                          : U("文本文件 (*.txt);;所有文件 (*)");
        return save ? QFileDialog::getSaveFileName(this, caption, suggested, filter)
                    : QFileDialog::getOpenFileName(this, caption, suggested, filter);
    };
    lastFolder_ = QDir::homePath();
    setObjectName("102");
    setWindowTitle("Kinetra");
    setWindowIcon(ApplicationIcon());
    // Created stopped; only StartTimer runs it, and reject stops it before the window closes.
    timer_ = new QTimer(this);
    timer_->setObjectName(QString::number(kTimerId));
    timer_->setInterval(kTimerPeriodMs);
    connect(timer_, &QTimer::timeout, this, &CKinetraDlg::OnTimer);
    Build();
}

CKinetraDlg::~CKinetraDlg() = default;

void CKinetraDlg::SetMessageSink(MessageSink* sink)
{
    // Null puts the window's own message boxes back.
    sink_ = sink != nullptr ? sink : &boxes_;
}

void CKinetraDlg::Initialize(const std::filesystem::path& programFolder)
{
    CPortMap ports;
    ports.LoadFromFolder(programFolder);
    port_.SetPortMap(ports);
    // Radios "是", "10000" and "通道1", the IO test mode off and nothing
    // reported: the values' start.
    console_->values = ConsoleValues{};
    logShown_ = 0;
    logDropped_ = 0;
    logDroppedLines_ = 0;
    log_->clear();
    followLog_ = true;
    WriteControls();
}

// console_ is dereferenced only when the button is clicked.
QPushButton* CKinetraDlg::Button(int id, const QString& text, void (CKinetraConsole::*op)())
{
    return Button(id, text, [this, op] { ((*console_).*op)(); });
}

QPushButton* CKinetraDlg::Button(int id, const QString& text, std::function<void()> op)
{
    auto* b = new QPushButton(text);
    b->setObjectName(QString::number(id));
    // Without auto-default, a button that merely has focus does not fire when Enter is pressed in
    // the dialog.
    b->setAutoDefault(false);
    connect(b, &QPushButton::clicked, this, [op = std::move(op)] { op(); });
    return b;
}

QLineEdit* CKinetraDlg::Edit(int id, const QString& text, bool readOnly)
{
    auto* e = new QLineEdit(text);
    e->setObjectName(QString::number(id));
    e->setReadOnly(readOnly);
    return e;
}

QRadioButton* CKinetraDlg::Radio(int id, const QString& text, QButtonGroup* group, int value)
{
    auto* r = new QRadioButton(text);
    r->setObjectName(QString::number(id));
    // The group id is `value`, which checkedId() and button() use later.
    group->addButton(r, value);
    return r;
}

// Lays out the menus, the port row, and two columns: parameters, status and log on the left;
// motor, temperatures and the IO test on the right.
void CKinetraDlg::Build()
{
    auto* top = new QVBoxLayout(this);

    // Menus: the files of a board and of the log, and the About box.
    auto* menus = new QMenuBar;
    // Each action gets its numeric object name, and triggering it calls the given slot on the
    // window.
    auto action = [this](QMenu* menu, int id, const QString& text, void (CKinetraDlg::*slot)()) {
        QAction* a = menu->addAction(text);
        a->setObjectName(QString::number(id));
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    QMenu* fileMenu = menus->addMenu(U("文件(&F)"));
    action(fileMenu, kSaveParams, U("保存板卡参数(&S)..."), &CKinetraDlg::SaveParameters);
    action(fileMenu, kLoadParams, U("载入板卡参数(&L)..."), &CKinetraDlg::LoadParameters);
    fileMenu->addSeparator();
    action(fileMenu, kSaveLog, U("保存通讯记录(&R)..."), &CKinetraDlg::SaveLog);
    action(fileMenu, kClearLog, U("清除通讯记录(&C)"), &CKinetraDlg::ClearLog);
    fileMenu->addSeparator();
    QAction* quit = fileMenu->addAction(U("退出(&X)"));
    // QDialog's close goes through reject(), so quitting meets the same ReadyToLetGo check as
    // closing the window.
    connect(quit, &QAction::triggered, this, &QDialog::close);
    QMenu* helpMenu = menus->addMenu(U("帮助(&H)"));
    action(helpMenu, kAboutCommand, U("关于 Kinetra(&A)..."), &CKinetraDlg::ShowAbout);
    top->setMenuBar(menus);

    // Port.
    auto* portRow = new QHBoxLayout;
    portList_ = new QComboBox;
    portList_->setObjectName("1000");
    // Entry n - 1 of the list is port n, with CPortMap's display name.
    for (int n = 1; n <= CKinetraConsole::kPortCount; ++n)
        portList_->addItem(U(CPortMap::DisplayName(n)));
    // activated fires only on the operator's choice, not when WriteControls sets the index.
    connect(portList_, &QComboBox::activated, this, [this](int index) { console_->PortSelected(index); });
    portButton_ = Button(1001, U(text::kOpenPort), &CKinetraConsole::TogglePort);
    portRow->addWidget(new QLabel(U("串口")));
    portRow->addWidget(portList_);
    portRow->addWidget(portButton_);
    boardState_ = new QLabel;
    boardState_->setObjectName(QString::number(kBoardState));
    portRow->addSpacing(12);
    portRow->addWidget(boardState_);
    portRow->addStretch(1);
    top->addLayout(portRow);

    auto* columns = new QHBoxLayout;
    top->addLayout(columns, 1);
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;
    columns->addLayout(left, 0);
    columns->addLayout(right, 1);

    // Parameters.
    auto* params = new QGroupBox(U("参数设置"));
    auto* pg = new QGridLayout(params);
    laserCheck_ = new QButtonGroup(this);
    pathCheck_ = new QButtonGroup(this);
    int row = 0;
    // Two radios in a widget with no margins, so the pair fills one grid cell.
    auto radioPair = [](QRadioButton* a, QRadioButton* b) {
        auto* w = new QWidget;
        auto* l = new QHBoxLayout(w);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(a);
        l->addWidget(b);
        return w;
    };
    pg->addWidget(new QLabel(U("是否检测激光器状态信号")), row, 0);
    // Id 0 is "是", id 1 is "否"; ReadControls treats anything but id 1 as 0.
    pg->addWidget(radioPair(Radio(1012, U("是"), laserCheck_, 0), Radio(1013, U("否"), laserCheck_, 1)), row, 1);
    pg->addWidget(Button(1071, U("设定"), &CKinetraConsole::SetLaserCheck), row, 2);
    pg->addWidget(Button(1072, U("查询"), &CKinetraConsole::QueryLaserCheck), row, 3);
    ++row;
    laserDelay_ = Edit(1027, "10");
    pg->addWidget(new QLabel(U("检测激光器状态延时(ms)")), row, 0);
    pg->addWidget(laserDelay_, row, 1);
    pg->addWidget(Button(1028, U("设定"), &CKinetraConsole::SetLaserDelay), row, 2);
    pg->addWidget(Button(1029, U("查询"), &CKinetraConsole::QueryLaserDelay), row, 3);
    ++row;
    pg->addWidget(new QLabel(U("是否检测光路温度")), row, 0);
    pg->addWidget(radioPair(Radio(1014, U("是"), pathCheck_, 0), Radio(1026, U("否"), pathCheck_, 1)), row, 1);
    pg->addWidget(Button(1079, U("设定"), &CKinetraConsole::SetPathCheck), row, 2);
    pg->addWidget(Button(1080, U("查询"), &CKinetraConsole::QueryPathCheck), row, 3);
    ++row;
    alarmLimit_ = Edit(1064, "50");
    pg->addWidget(new QLabel(U("光路温度报警上限（度）")), row, 0);
    pg->addWidget(alarmLimit_, row, 1);
    pg->addWidget(Button(1065, U("设定"), &CKinetraConsole::SetAlarmLimit), row, 2);
    pg->addWidget(Button(1066, U("查询"), &CKinetraConsole::QueryAlarmLimit), row, 3);
    ++row;
    // Rows of the template that nothing shows; built with their handlers.
    struct Hidden { const char* caption; int edit; int set; int query; void (CKinetraConsole::*setOp)();
                    void (CKinetraConsole::*queryOp)(); QLineEdit** field; };
    // These fields are never shown, but ReadControls and WriteControls use them like the visible
    // ones. The last row has only a query, so it gets no set button and its set id is unused.
    const Hidden hidden[] = {
        {"电机稳定时间", 1015, 1016, 1017, &CKinetraConsole::SetStabTime, &CKinetraConsole::QueryStabTime, &stabTime_},
        {"电机步距", 1018, 1019, 1020, &CKinetraConsole::SetMotorStep, &CKinetraConsole::QueryMotorStep, &motorStep_},
        {"移动指令间隔", 1021, 1022, 1023, &CKinetraConsole::SetMoveInterval, &CKinetraConsole::QueryMoveInterval,
         &moveInterval_},
        {"上次应答时间(us)", 1024, 0, 1025, nullptr, &CKinetraConsole::QueryLastAnswer, &lastAnswer_},
    };
    for (const auto& h : hidden) {
        auto* label = new QLabel(U(h.caption));
        *h.field = Edit(h.edit, "");
        pg->addWidget(label, row, 0);
        pg->addWidget(*h.field, row, 1);
        label->hide();
        (*h.field)->hide();
        if (h.setOp != nullptr) {
            auto* b = Button(h.set, U("设定"), h.setOp);
            pg->addWidget(b, row, 2);
            b->hide();
        }
        auto* q = Button(h.query, U("查询"), h.queryOp);
        pg->addWidget(q, row, 3);
        q->hide();
        ++row;
    }
    auto* files = new QHBoxLayout;
    files->addStretch(1);
    // These buttons have the same ids, and so the same object names, as the File menu actions, and
    // call the same slots.
    files->addWidget(Button(kSaveParams, U("保存板卡参数..."), [this] { SaveParameters(); }));
    files->addWidget(Button(kLoadParams, U("载入板卡参数..."), [this] { LoadParameters(); }));
    pg->addLayout(files, row, 0, 1, 4);
    left->addWidget(params);

    // Status.
    auto* status = new QGroupBox(U("状态信息"));
    auto* sg = new QGridLayout(status);
    version_ = Edit(1057, "", true);
    serialErrors_ = Edit(1059, "0", true);
    spiErrors_ = Edit(1062, "0", true);
    sg->addWidget(Button(1058, U("硬件版本"), &CKinetraConsole::QueryVersion), 0, 0);
    sg->addWidget(version_, 0, 1);
    sg->addWidget(Button(1060, U("串口误码"), &CKinetraConsole::QuerySerialErrors), 1, 0);
    sg->addWidget(serialErrors_, 1, 1);
    sg->addWidget(Button(1061, U("SPI误码"), &CKinetraConsole::QuerySpiErrors), 2, 0);
    sg->addWidget(spiErrors_, 2, 1);
    left->addWidget(status);

    auto* logRow = new QHBoxLayout;
    logRow->addWidget(new QLabel(U("通讯记录")));
    logRow->addStretch(1);
    logRow->addWidget(Button(kSaveLog, U("保存记录..."), [this] { SaveLog(); }));
    logRow->addWidget(Button(kClearLog, U("清除记录"), [this] { ClearLog(); }));
    left->addLayout(logRow);
    log_ = new QPlainTextEdit;
    log_->setObjectName("1063");
    log_->setReadOnly(true);
    log_->setMinimumHeight(160);
    left->addWidget(log_, 1);
    // Scrolling up stops the log from following its end; back at the end it
    // follows again.
    connect(log_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        // The lambda compares against the maximum at the moment of the change, so any scroll that
        // ends at the bottom turns following back on.
        followLog_ = value >= log_->verticalScrollBar()->maximum();
    });

    // Motor positioning.
    auto* motor = new QGroupBox(U("位置调整"));
    auto* mg = new QGridLayout(motor);
    // Read-only: only the board's answers change the position.
    position_ = Edit(1030, "32768", true);
    mg->addWidget(new QLabel(U("电机当前位置")), 0, 0);
    mg->addWidget(position_, 0, 1);
    mg->addWidget(Button(1033, U("刷新"), &CKinetraConsole::Refresh), 0, 2);
    stepChoice_ = new QButtonGroup(this);
    auto* steps = new QHBoxLayout;
    // Ids 0 to 2, in the order 10000, 1000, 100.
    steps->addWidget(Radio(1034, "10000", stepChoice_, 0));
    steps->addWidget(Radio(1035, "1000", stepChoice_, 1));
    steps->addWidget(Radio(1036, "100", stepChoice_, 2));
    // The arrows name the channel whose stored position they change.
    jogDown_ = Button(1031, "<---", &CKinetraConsole::JogDown);
    jogUp_ = Button(1032, "--->", &CKinetraConsole::JogUp);
    steps->addWidget(jogDown_);
    steps->addWidget(jogUp_);
    mg->addLayout(steps, 1, 0, 1, 5);
    channelChoice_ = new QButtonGroup(this);
    const int channelRadios[4] = {1037, 1038, 1039, 1040};
    // The ids of each row are ordered edit, set, move, query, which is how the loop below uses
    // them.
    const int rowIds[4][4] = {{1041, 1042, 1044, 1043}, {1045, 1046, 1048, 1047},
                              {1049, 1050, 1052, 1051}, {1053, 1054, 1056, 1055}};
    const char* const defaults[4] = {"10000", "20000", "30000", "40000"};
    for (int ch = 0; ch < 4; ++ch) {
        const int n = ch + 1;
        mg->addWidget(Radio(channelRadios[ch], U("通道") + QString::number(n), channelChoice_, ch), 2 + ch, 0);
        channelEdits_[ch] = Edit(rowIds[ch][0], defaults[ch]);
        mg->addWidget(channelEdits_[ch], 2 + ch, 1);
        // Channels are passed to the console counted from 1.
        mg->addWidget(Button(rowIds[ch][1], U("设定"), [this, n] { console_->StoreButton(n); }), 2 + ch, 2);
        mg->addWidget(Button(rowIds[ch][2], U("运动"), [this, n] { console_->MoveToChannel(n); }), 2 + ch, 3);
        mg->addWidget(Button(rowIds[ch][3], U("查询"), [this, n] { console_->QueryChannel(n); }), 2 + ch, 4);
    }
    // The arrows follow the operator's own choice at once. WriteControls relabels them from the
    // values outside a tick.
    connect(channelChoice_, &QButtonGroup::idToggled, this, [this](int id, bool on) {
        if (on) {
            jogDown_->setText(U("<--- 通道") + QString::number(id + 1));
            jogUp_->setText(U("通道") + QString::number(id + 1) + " --->");
        }
    });
    right->addWidget(motor);

    // Temperatures.
    auto* temps = new QGroupBox(U("通道温度"));
    auto* tg = new QGridLayout(temps);
    for (int ch = 0; ch < 4; ++ch) {
        tg->addWidget(new QLabel(QString("CH%1").arg(ch + 1) + U("温度")), 0, ch * 2, 1, 2);
        // Temperature fields have ids 1006 to 1009 and their status labels 1083 to 1086.
        temperatures_[ch] = Edit(1006 + ch, "0", true);
        tempStatus_[ch] = new QLabel("OK");
        tempStatus_[ch]->setObjectName(QString::number(1083 + ch));
        tempStatus_[ch]->setAlignment(Qt::AlignCenter);
        tempStatus_[ch]->setMinimumWidth(28);
        tg->addWidget(temperatures_[ch], 1, ch * 2);
        tg->addWidget(tempStatus_[ch], 1, ch * 2 + 1);
    }
    tg->addWidget(Button(1081, U("清除温度报警"), &CKinetraConsole::ClearAlarm), 1, 8);
    right->addWidget(temps);

    // IO test.
    auto* io = new QGroupBox(U("IO测试: 硬件版本VA0及以上支持IO测试模式，此模式下输出只受此软件控制，不受外控，测试结束后请记得退出！"));
    io->setObjectName("ioGroup");
    auto* ig = new QGridLayout(io);
    ioButton_ = Button(1010, U(text::kEnterIoTest), &CKinetraConsole::ToggleIoTest);
    ig->addWidget(ioButton_, 0, 0, 1, 2, Qt::AlignLeft);
    // The groups are shown CH1 to CH4 and then LASER. The arrays and kConnectorIds are indexed by
    // the connector value c, not by this display order.
    const int order[kConnectors] = {Ch1, Ch2, Ch3, Ch4, Laser};
    for (int i = 0; i < kConnectors; ++i) {
        const int c = order[i];
        const ConnectorIds& ids = kConnectorIds[c];
        auto* box = new QGroupBox(ids.name);
        auto* bg = new QGridLayout(box);
        bg->setHorizontalSpacing(2);
        bg->setVerticalSpacing(0);
        bg->addWidget(new QLabel("-- OUT"), 0, 0);
        bg->addWidget(new QLabel("-- IN"), 1, 0);
        for (int k = 0; k < OutputCount(c); ++k) {
            auto* cb = new QCheckBox(Pin(ids.outFirstPin + k));
            cb->setObjectName(QString::number(ids.out[static_cast<std::size_t>(k)]));
            outBoxes_[c][k] = cb;
            bg->addWidget(cb, 0, 1 + k);
        }
        for (int k = 0; k < kInputsPerConnector; ++k) {
            auto* cb = new QCheckBox(Pin(ids.inFirstPin + k));
            cb->setObjectName(QString::number(ids.in[static_cast<std::size_t>(k)]));
            // Input boxes are disabled because they only show what the board reports.
            cb->setEnabled(false);
            inBoxes_[c][k] = cb;
            bg->addWidget(cb, 1, 1 + k);
        }
        ig->addWidget(box, 1 + i, 0);
    }
    right->addWidget(io, 1);

    auto* versionLabel = new QLabel(U("版本 ") + kSoftwareVersion + "  " + kSoftwareDate);
    versionLabel->setAlignment(Qt::AlignRight);
    top->addWidget(versionLabel);
}

// checkedId() is -1 when no radio is checked; max(0, …) then picks the first step and the first
// channel.
void CKinetraDlg::ReadControls()
{
    ConsoleValues& v = console_->values;
    v.iPortIndex = portList_->currentIndex();
    v.iLaserCheck = laserCheck_->checkedId() == 1 ? 1 : 0;
    v.iPathCheck = pathCheck_->checkedId() == 1 ? 1 : 0;
    v.strLaserDelay = Typed(laserDelay_->text());
    v.strAlarmLimit = Typed(alarmLimit_->text());
    v.strStabTime = Typed(stabTime_->text());
    v.strMotorStep = Typed(motorStep_->text());
    v.strMoveInterval = Typed(moveInterval_->text());
    v.iStepChoice = std::max(0, stepChoice_->checkedId());
    v.iChannel = std::max(0, channelChoice_->checkedId());
    for (int ch = 0; ch < 4; ++ch)
        v.strChannelPosition[ch] = Typed(channelEdits_[ch]->text());
    for (int c = 0; c < kConnectors; ++c)
        for (int k = 0; k < OutputCount(c); ++k)
            v.bOutRequested[c][k] = outBoxes_[c][k]->isChecked();
}

void CKinetraDlg::WriteControls()
{
    const ConsoleValues& v = console_->values;
    portList_->setCurrentIndex(v.iPortIndex);
    portButton_->setText(U(v.strPortButton));
    boardState_->setText(U(v.strBoardState));
    // A silent board gets a red badge and a board that answers again gets green text. Any other
    // state clears the style.
    SetStyle(boardState_, v.boardState == BoardState::Silent
                              ? "color: white; background: #c00000; font-weight: bold; padding: 1px 6px;"
                          : v.boardState == BoardState::AnsweringAgain ? "color: #006000;"
                                                                       : "");
    // What the engineer types is never rewritten by the poll; the poll
    // changes none of it, and a field being edited keeps its cursor.
    if (!inTick_) {
        // % 3 and % 4 keep a stored choice inside the radios' ids; e.g. iChannel 5 picks 通道2.
        laserCheck_->button(v.iLaserCheck)->setChecked(true);
        pathCheck_->button(v.iPathCheck)->setChecked(true);
        SetText(laserDelay_, U(v.strLaserDelay));
        SetText(alarmLimit_, U(v.strAlarmLimit));
        SetText(stabTime_, U(v.strStabTime));
        SetText(motorStep_, U(v.strMotorStep));
        SetText(moveInterval_, U(v.strMoveInterval));
        stepChoice_->button(v.iStepChoice % 3)->setChecked(true);
        channelChoice_->button(v.iChannel % 4)->setChecked(true);
        for (int ch = 0; ch < 4; ++ch)
            SetText(channelEdits_[ch], U(v.strChannelPosition[ch]));
        const QString channel = U("通道") + QString::number(v.iChannel % 4 + 1);
        jogDown_->setText("<--- " + channel);
        jogUp_->setText(channel + " --->");
    }
    // The read-only fields and the IO boxes below are rewritten on every pass, ticks included.
    SetText(lastAnswer_, QString::number(v.iLastAnswerTime));
    SetText(version_, Bytes(v.strHardwareVersion));
    SetText(serialErrors_, QString::number(v.iSerialErrors));
    SetText(spiErrors_, QString::number(v.iSpiErrors));
    // A value the board did not give in its last read is greyed.
    SetText(position_, QString::number(v.iCurrentPosition));
    position_->setEnabled(v.bPositionRead);
    for (int ch = 0; ch < 4; ++ch) {
        const bool read = v.bTemperatureRead[ch];
        SetText(temperatures_[ch], U(SixDigits(v.fTemperature[ch])));
        temperatures_[ch]->setEnabled(read);
        tempStatus_[ch]->setText(U(v.strTempStatus[ch]));
        tempStatus_[ch]->setEnabled(read);
        SetStyle(tempStatus_[ch], read && v.strTempStatus[ch] == text::kNg
                                      ? "color: white; background: #c00000; font-weight: bold;"
                                      : "");
    }
    ioButton_->setText(U(v.strIoButton));
    for (int c = 0; c < kConnectors; ++c) {
        for (int k = 0; k < OutputCount(c); ++k)
            outBoxes_[c][k]->setChecked(v.bOutRequested[c][k]);
        for (int k = 0; k < kInputsPerConnector; ++k)
            inBoxes_[c][k]->setChecked(v.bIn[c][k]);
    }

    const std::string& text = v.log.Text();
    QScrollBar* bar = log_->verticalScrollBar();
    const bool follow = followLog_;
    // The scroll position and follow flag are taken before the edit changes, because setPlainText
    // and the removal move the bar.
    const int place = bar->value();
    // Once the log is full every exchange trims it; the lines that went are
    // taken off the control's start instead of filling it anew.
    const std::size_t dropped = v.log.Dropped() - logDropped_;
    // Both differences count what was dropped since the last pass. -1 on either side means the
    // line count is lost, and the edit is then filled anew every time.
    const long long lines = v.log.DroppedLines() - logDroppedLines_;
    const bool wholeLines = v.log.DroppedLines() >= 0 && logDroppedLines_ >= 0;
    long long linesGone = 0;
    if (text.empty()) {
        if (!log_->document()->isEmpty())
            log_->clear();
    } else if (v.log.Dropped() < logDropped_ || !wholeLines || logShown_ < dropped ||
               text.size() + dropped < logShown_) {
        log_->setPlainText(LogText(text));
    } else {
        // Example: 262144 bytes shown, then a 100-byte line makes the log cut a 120-byte first
        // line. Here dropped is 120 and lines is 1, so one block goes from the front; kept is
        // 262024, and the 100 bytes past it are appended.
        if (lines > 0) {
            QTextCursor front(log_->document());
            front.movePosition(QTextCursor::Start);
            front.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, static_cast<int>(lines));
            front.removeSelectedText();
            linesGone = lines;
        }
        // kept is a byte offset into the raw log text, not into the edit, so it is computed the
        // same way as logShown_. The traffic log's cuts keep it on a character boundary.
        const std::size_t kept = logShown_ - dropped;
        if (text.size() > kept) {
            QTextCursor cursor(log_->document());
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(LogText(std::string_view(text).substr(kept)));
        }
    }
    // Someone reading earlier lines keeps them in view.
    if (follow)
        bar->setValue(bar->maximum());
    else
        bar->setValue(static_cast<int>(std::max<long long>(0, place - linesGone)));
    // The scroll bar's valueChanged handler ran during the edits above; restoring the flag keeps
    // the follow state the operator chose.
    followLog_ = follow;
    // Record what the edit now mirrors, for the next pass's comparison.
    logShown_ = text.size();
    logDropped_ = v.log.Dropped();
    logDroppedLines_ = v.log.DroppedLines();
}

void CKinetraDlg::ScrollLog()
{
    // A button's traffic is shown; the poll's notes leave the log where the
    // engineer is reading.
    if (!inTick_ || followLog_) {
        log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
        followLog_ = true;
    }
    // The window waits on the board between exchanges; show the log now.
    log_->viewport()->repaint();
}

void CKinetraDlg::StartTimer() { timer_->start(); }
void CKinetraDlg::StopTimer() { timer_->stop(); }

void CKinetraDlg::OnTimer()
{
    // inTick_ is true only for the duration of Tick, which is what WriteControls and ScrollLog
    // test.
    inTick_ = true;
    console_->Tick();
    inTick_ = false;
}

void CKinetraDlg::keyPressEvent(QKeyEvent* event)
{
    // A plain Escape is swallowed so it cannot reject the dialog. Escape with modifiers and every
    // other key go to QDialog.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CKinetraDlg::reject()
{
    // If the console does not agree to close, the window stays open and the timer keeps running.
    if (!console_->ReadyToLetGo("关闭 Kinetra"))
        return;
    // The timer stops before closing so no poll starts on a closing window.
    timer_->stop();
    QDialog::reject();
}

void CKinetraDlg::SaveParameters()
{
    const QString file = chooseFile_(true, U("保存板卡参数"), QDir(lastFolder_).filePath("kinetra-board.ini"));
    // An empty name means the picker was cancelled.
    if (file.isEmpty())
        return;
    // lastFolder_ is shared by all three pickers, so the next one opens where the last file went.
    lastFolder_ = QFileInfo(file).absolutePath();
    console_->SaveParameters(file.toStdString());
}

void CKinetraDlg::LoadParameters()
{
    const QString file = chooseFile_(false, U("载入板卡参数"), QDir(lastFolder_).filePath("kinetra-board.ini"));
    if (file.isEmpty())
        return;
    lastFolder_ = QFileInfo(file).absolutePath();
    console_->LoadParameters(file.toStdString());
}

void CKinetraDlg::SaveLog()
{
    const QString file = chooseFile_(true, U("保存通讯记录"), QDir(lastFolder_).filePath("kinetra-log.txt"));
    if (file.isEmpty())
        return;
    lastFolder_ = QFileInfo(file).absolutePath();
    console_->SaveLog(file.toStdString());
}

void CKinetraDlg::ClearLog() { console_->ClearLog(); }

void CKinetraDlg::ShowAbout()
{
    QDialog about(this);
    about.setObjectName("100");
    about.setWindowTitle(U("关于 Kinetra"));
    auto* layout = new QGridLayout(&about);
    auto* icon = new QLabel;
    icon->setPixmap(windowIcon().pixmap(32, 32));
    layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
    layout->addWidget(new QLabel(U("Kinetra，2.0 版")), 0, 1);
    auto* ok = new QPushButton(U("确定"));
    ok->setObjectName("1");
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, &about, &QDialog::accept);
    layout->addWidget(ok, 1, 2);
    // The dialog lives on the stack, and its child widgets are deleted with it when runDialog_
    // returns.
    runDialog_(about);
}

} // namespace kinetra
