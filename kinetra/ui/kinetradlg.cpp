#include "kinetradlg.h"

#include "boardprotocol.h"
#include "portmap.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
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

namespace kinetra {

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }
QString U(const std::string& text) { return QString::fromStdString(text); }

// The board's bytes, one character each.
QString Bytes(const std::string& bytes) { return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size())); }
// What the operator typed, as UTF-8 (digits read the same either way).
std::string Typed(const QString& text) { return text.toStdString(); }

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

QString Pin(int pin) { return QString::asprintf("%02d", pin); }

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

void QtMessageSink::Show(const std::string& text)
{
    QMessageBox box(QMessageBox::NoIcon, U("Kinetra"), U(text), QMessageBox::Ok, parent_);
    box.exec();
}

bool QtMessageSink::Ask(const std::string& text, const std::string& caption)
{
    QMessageBox box(QMessageBox::Warning, U(caption), U(text), QMessageBox::Ok | QMessageBox::Cancel, parent_);
    return box.exec() == QMessageBox::Ok;
}

CKinetraDlg::CKinetraDlg(QWidget* parent)
    : QDialog(parent), boxes_(this), sink_(&boxes_)
{
    console_ = std::make_unique<CKinetraConsole>(*this, proxy_, port_);
    port_.SetNotifier([this](const std::string& text) { sink_->Show(text); });
    runDialog_ = [](QDialog& dialog) { return dialog.exec(); };
    setObjectName("102");
    setWindowTitle("Kinetra");
    setWindowIcon(ApplicationIcon());
    timer_ = new QTimer(this);
    timer_->setObjectName(QString::number(kTimerId));
    timer_->setInterval(kTimerPeriodMs);
    connect(timer_, &QTimer::timeout, this, &CKinetraDlg::OnTimer);
    Build();
}

CKinetraDlg::~CKinetraDlg() = default;

void CKinetraDlg::SetMessageSink(MessageSink* sink)
{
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
    WriteControls();
}

QPushButton* CKinetraDlg::Button(int id, const QString& text, void (CKinetraConsole::*op)())
{
    return Button(id, text, [this, op] { ((*console_).*op)(); });
}

QPushButton* CKinetraDlg::Button(int id, const QString& text, std::function<void()> op)
{
    auto* b = new QPushButton(text);
    b->setObjectName(QString::number(id));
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
    group->addButton(r, value);
    return r;
}

void CKinetraDlg::Build()
{
    auto* top = new QVBoxLayout(this);

    // Port.
    auto* portRow = new QHBoxLayout;
    portList_ = new QComboBox;
    portList_->setObjectName("1000");
    for (int n = 1; n <= CKinetraConsole::kPortCount; ++n)
        portList_->addItem(U(CPortMap::DisplayName(n)));
    connect(portList_, &QComboBox::activated, this, [this](int index) { console_->PortSelected(index); });
    portButton_ = Button(1001, U(text::kOpenPort), &CKinetraConsole::TogglePort);
    portRow->addWidget(new QLabel(U("串口")));
    portRow->addWidget(portList_);
    portRow->addWidget(portButton_);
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
    auto radioPair = [](QRadioButton* a, QRadioButton* b) {
        auto* w = new QWidget;
        auto* l = new QHBoxLayout(w);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(a);
        l->addWidget(b);
        return w;
    };
    pg->addWidget(new QLabel(U("是否检测激光器状态信号")), row, 0);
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

    log_ = new QPlainTextEdit;
    log_->setObjectName("1063");
    log_->setReadOnly(true);
    log_->setMinimumHeight(160);
    left->addWidget(log_, 1);

    // Motor positioning.
    auto* motor = new QGroupBox(U("位置调整"));
    auto* mg = new QGridLayout(motor);
    position_ = Edit(1030, "32768", true);
    mg->addWidget(new QLabel(U("电机当前位置")), 0, 0);
    mg->addWidget(position_, 0, 1);
    mg->addWidget(Button(1033, U("刷新"), &CKinetraConsole::Refresh), 0, 2);
    stepChoice_ = new QButtonGroup(this);
    auto* steps = new QHBoxLayout;
    steps->addWidget(Radio(1034, "10000", stepChoice_, 0));
    steps->addWidget(Radio(1035, "1000", stepChoice_, 1));
    steps->addWidget(Radio(1036, "100", stepChoice_, 2));
    steps->addWidget(Button(1031, "<---", &CKinetraConsole::JogDown));
    steps->addWidget(Button(1032, "--->", &CKinetraConsole::JogUp));
    mg->addLayout(steps, 1, 0, 1, 5);
    channelChoice_ = new QButtonGroup(this);
    const int channelRadios[4] = {1037, 1038, 1039, 1040};
    const int rowIds[4][4] = {{1041, 1042, 1044, 1043}, {1045, 1046, 1048, 1047},
                              {1049, 1050, 1052, 1051}, {1053, 1054, 1056, 1055}};
    const char* const defaults[4] = {"10000", "20000", "30000", "40000"};
    for (int ch = 0; ch < 4; ++ch) {
        const int n = ch + 1;
        mg->addWidget(Radio(channelRadios[ch], U("通道") + QString::number(n), channelChoice_, ch), 2 + ch, 0);
        channelEdits_[ch] = Edit(rowIds[ch][0], defaults[ch]);
        mg->addWidget(channelEdits_[ch], 2 + ch, 1);
        mg->addWidget(Button(rowIds[ch][1], U("设定"), [this, n] { console_->StoreButton(n); }), 2 + ch, 2);
        mg->addWidget(Button(rowIds[ch][2], U("运动"), [this, n] { console_->MoveToChannel(n); }), 2 + ch, 3);
        mg->addWidget(Button(rowIds[ch][3], U("查询"), [this, n] { console_->QueryChannel(n); }), 2 + ch, 4);
    }
    right->addWidget(motor);

    // Temperatures.
    auto* temps = new QGroupBox(U("通道温度"));
    auto* tg = new QGridLayout(temps);
    for (int ch = 0; ch < 4; ++ch) {
        tg->addWidget(new QLabel(QString("CH%1").arg(ch + 1) + U("温度")), 0, ch * 2, 1, 2);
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

    // The system menu's About item, as a window action.
    auto* about = new QAction(U("关于 Kinetra(&A)..."), this);
    about->setObjectName(QString::number(kAboutCommand));
    connect(about, &QAction::triggered, this, &CKinetraDlg::ShowAbout);
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

void CKinetraDlg::ReadControls()
{
    ConsoleValues& v = console_->values;
    v.iPortIndex = portList_->currentIndex();
    v.iLaserCheck = laserCheck_->checkedId() == 1 ? 1 : 0;
    v.iPathCheck = pathCheck_->checkedId() == 1 ? 1 : 0;
    v.strLaserDelay = Typed(laserDelay_->text());
    v.strAlarmLimit = Typed(alarmLimit_->text());
    v.iStabTime = LeadingInteger(Typed(stabTime_->text()));
    v.iMotorStep = LeadingInteger(Typed(motorStep_->text()));
    v.iMoveInterval = LeadingInteger(Typed(moveInterval_->text()));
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
    laserCheck_->button(v.iLaserCheck)->setChecked(true);
    pathCheck_->button(v.iPathCheck)->setChecked(true);
    laserDelay_->setText(U(v.strLaserDelay));
    alarmLimit_->setText(U(v.strAlarmLimit));
    stabTime_->setText(QString::number(v.iStabTime));
    motorStep_->setText(QString::number(v.iMotorStep));
    moveInterval_->setText(QString::number(v.iMoveInterval));
    lastAnswer_->setText(QString::number(v.iLastAnswerTime));
    version_->setText(Bytes(v.strHardwareVersion));
    serialErrors_->setText(QString::number(v.iSerialErrors));
    spiErrors_->setText(QString::number(v.iSpiErrors));
    position_->setText(QString::number(v.iCurrentPosition));
    stepChoice_->button(v.iStepChoice % 3)->setChecked(true);
    channelChoice_->button(v.iChannel % 4)->setChecked(true);
    for (int ch = 0; ch < 4; ++ch) {
        channelEdits_[ch]->setText(U(v.strChannelPosition[ch]));
        temperatures_[ch]->setText(U(SixDigits(v.fTemperature[ch])));
        tempStatus_[ch]->setText(U(v.strTempStatus[ch]));
    }
    ioButton_->setText(U(v.strIoButton));
    for (int c = 0; c < kConnectors; ++c) {
        for (int k = 0; k < OutputCount(c); ++k)
            outBoxes_[c][k]->setChecked(v.bOutRequested[c][k]);
        for (int k = 0; k < kInputsPerConnector; ++k)
            inBoxes_[c][k]->setChecked(v.bIn[c][k]);
    }

    // The log without its carriage returns (each line ends in one).
    const std::string& text = v.log.Text();
    auto shown = [](std::string s) {
        std::string out;
        out.reserve(s.size());
        for (std::size_t i = 0; i < s.size(); ++i)
            if (s[i] != '\r')
                out += s[i];
        return Bytes(out);
    };
    // Once the log is full every exchange trims it; the lines that went are
    // taken off the control's start instead of filling it anew.
    const std::size_t dropped = v.log.Dropped() - logDropped_;
    const long long lines = v.log.DroppedLines() - logDroppedLines_;
    const bool wholeLines = v.log.DroppedLines() >= 0 && logDroppedLines_ >= 0;
    if (v.log.Dropped() < logDropped_ || !wholeLines || logShown_ < dropped ||
        text.size() + dropped < logShown_) {
        log_->setPlainText(shown(text));
    } else {
        if (lines > 0) {
            QTextCursor front(log_->document());
            front.movePosition(QTextCursor::Start);
            front.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, static_cast<int>(lines));
            front.removeSelectedText();
        }
        const std::size_t kept = logShown_ - dropped;
        if (text.size() > kept) {
            QTextCursor cursor(log_->document());
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(shown(text.substr(kept)));
        }
    }
    logShown_ = text.size();
    logDropped_ = v.log.Dropped();
    logDroppedLines_ = v.log.DroppedLines();
}

void CKinetraDlg::ScrollLog()
{
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
    // The window waits on the board between exchanges; show the log now.
    log_->viewport()->repaint();
}

void CKinetraDlg::StartTimer() { timer_->start(); }
void CKinetraDlg::StopTimer() { timer_->stop(); }

void CKinetraDlg::OnTimer() { console_->Tick(); }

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
    runDialog_(about);
}

} // namespace kinetra
