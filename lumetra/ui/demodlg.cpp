/*
 * Implements the laser power window. A QTcpSocket talks to the laser, a MonitorTimer runs OnTimer
 * every kPeriodMs, and a CPowerPlot draws the frame from MakePlotFrame plus the collected samples.
 * On each tick, MonitorTick reads the card's status through WindowTransport and, through it, polls
 * the laser over the socket. The tick's outcome drives the lamp, the waveform number, the plot and
 * one row of the power log. Socket reads feed laserStream_, whose answers update values_ and
 * laserPoll_. Messages share one read-only line, where a fault holds until faultShown_ is cleared.
 * Refusals go to the MessageSink instead.
 */
#include "demodlg.h"

#include "languagetext.h"
#include "numtext.h"

#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTcpSocket>
#include <QTimer>
#include <QValidator>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

namespace lumetra {

namespace {

// The window's texts: the language file's, or the built-in Chinese where a
// file older than them has none.
std::string Text(const char* key, const char* chinese)
{
    return LanguageTable::Instance().TextOr(key, chinese);
}
QString Tr(const char* key, const char* chinese)
{
    return QString::fromStdString(Text(key, chinese));
}

QString ConnectCaption() { return Tr("IDC_LASERPOWER_CONNECT", "连接激光器"); }
QString DisconnectCaption() { return Tr("IDC_LASERPOWER_DISCONNECT", "断开激光器"); }
QString StartCaption() { return Tr("IDC_LASERPOWER_START", "开始监测"); }
QString StopCaption() { return Tr("IDC_LASERPOWER_STOP", "停止监测"); }

std::string PortLabel()
{
    return Text("IDC_LASERPOWER_PORT", "端口号");
}

std::string NotConnectedText() { return Text("DLG_TEXT_COM_200", "激光器未连接"); }
std::string NoCardText() { return Text("DLG_TEXT_COM_201", "波形卡未连接"); }
std::string RetryText() { return Text("DLG_TEXT_COM_202", "连接不成功，请重试!"); }

const QColor kPlotBackground(239, 228, 176);
const QColor kSampleColour(250, 0, 0);

// ShowEmission stores these as the lamp's "icon" property, so the lamp state can be read back
// without looking at the pixmap.
constexpr int kIdleIcon = 138;
constexpr int kEmittingIcon = 136;

std::string ToStd(const QString& text)
{
    return text.toStdString();
}

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}


QLabel* Label(QWidget* parent, const QString& text, const QRect& at)
{
    auto* label = new QLabel(text, parent);
    label->setGeometry(at);
    return label;
}

QLineEdit* Edit(QWidget* parent, int id, const QRect& at)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::number(id));
    edit->setGeometry(at);
    return edit;
}

QPushButton* Button(QWidget* parent, int id, const QString& text, const QRect& at)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::number(id));
    button->setGeometry(at);
    button->setAutoDefault(false);
    return button;
}

// The lamp beside "正在出光": lit while the card reports emission.
QPixmap LampPixmap(bool lit)
{
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::darkGray, 1));
    painter.setBrush(lit ? QColor(255, 40, 0) : QColor(170, 170, 170));
    // The half-pixel offset puts the 1-pixel outline on pixel centres, and the 19-pixel circle
    // stays inside the 24-pixel square.
    painter.drawEllipse(QRectF(2.5, 2.5, 19, 19));
    return pixmap;
}

// Up to four decimal fields of 0 … 255 joined by points, as the address
// fields of the laser take them; complete with all four.
class AddressValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        const QStringList parts = input.split(QLatin1Char('.'));
        if (parts.size() > 4)
            return Invalid;
        bool complete = parts.size() == 4;
        for (const QString& part : parts) {
            if (part.isEmpty()) {
                complete = false;
                continue;
            }
            // Checking length and digits before toInt rejects "0255", "-1" and "+7" outright, so
            // toInt never sees a sign or a fifth character.
            if (part.size() > 3)
                return Invalid;
            for (QChar c : part)
                if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                    return Invalid;
            if (part.toInt() > 255)
                return Invalid;
        }
        return complete ? Acceptable : Intermediate;
    }
};


class QtMonitorTimer : public MonitorTimer {
public:
    // A precise timer keeps the 92 ms period close to millisecond accuracy.
    QtMonitorTimer() { timer_.setTimerType(Qt::PreciseTimer); }
    void Start(int periodMs, std::function<void()> tick) override
    {
        // Dropping every earlier timeout connection first means a second Start runs one callback
        // per timeout, not two.
        QObject::disconnect(&timer_, nullptr, nullptr, nullptr);
        QObject::connect(&timer_, &QTimer::timeout, [tick] { tick(); });
        timer_.start(periodMs);
    }
    void Stop() override { timer_.stop(); }
    bool Running() const override { return timer_.isActive(); }

private:
    QTimer timer_;
};

// The tick's card and laser: the main window's link and this window's socket.
class WindowTransport : public MonitorTransport {
public:
    // The laser state is fixed when the transport is built, so it holds for one tick only.
    WindowTransport(CardLink& link, bool laserLinked, std::function<void()> pollLaser)
        : link_(link), laserLinked_(laserLinked), pollLaser_(std::move(pollLaser))
    {
    }
    int CardExchange(const std::string& frame, std::string& answer) override
    {
        const int r = link_.Exchange(frame, kCardAnswerLength, answer);
        // OnTimer reads portGone after the tick and stops monitoring when it is set.
        if (r == kExchangeNotOpen)
            portGone = true;
        return r;
    }
    bool LaserLinked() const override { return laserLinked_; }
    void PollLaser() override { pollLaser_(); }

    bool portGone = false;

private:
    CardLink& link_;
    bool laserLinked_;
    std::function<void()> pollLaser_;
};

} // namespace

std::unique_ptr<MonitorTimer> MakeQtMonitorTimer()
{
    return std::make_unique<QtMonitorTimer>();
}

// ---- plot -----------------------------------------------------------------

CPowerPlot::CPowerPlot(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("1124"));
    // paintEvent fills the whole rectangle itself, so Qt can skip erasing the background.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CPowerPlot::SetLimits(int xLimit, int yLimit)
{
    xLimit_ = xLimit;
    yLimit_ = yLimit;
    // update() only schedules a repaint, so several changes within one event are drawn once.
    update();
}

void CPowerPlot::Clear()
{
    samples_.clear();
    update();
}

void CPowerPlot::AddSample(const PlotSample& sample)
{
    samples_.push_back(sample);
    update();
}

PlotFrame CPowerPlot::Frame() const
{
    return MakePlotFrame(width(), height(), xLimit_, yLimit_);
}

void CPowerPlot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const PlotFrame frame = Frame();
    painter.setPen(QPen(Qt::black, 1, Qt::SolidLine));
    painter.setBrush(kPlotBackground);
    // Shrinking the rectangle by one pixel keeps the right and bottom border lines inside the
    // widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    painter.setBrush(Qt::NoBrush);
    for (const PlotLine& l : frame.axes)
        painter.drawLine(l.x1, l.y1, l.x2, l.y2);
    for (const PlotLine& l : frame.ticks)
        painter.drawLine(l.x1, l.y1, l.x2, l.y2);
    for (const PlotText& t : frame.texts)
        painter.drawText(QRect(t.x, t.y, 200, 40), Qt::AlignLeft | Qt::AlignTop, Q(t.text));
    painter.setPen(QPen(kSampleColour, 2, Qt::SolidLine));
    for (const PlotSample& s : samples_) {
        PlotLine l{};
        // Samples that SampleLine refuses are skipped, not drawn.
        if (SampleLine(frame, s, l))
            painter.drawLine(l.x1, l.y1, l.x2, l.y2);
    }
}

// ---- dialog ---------------------------------------------------------------

CDemoDlg::CDemoDlg(CardLink& link, MessageSink& messages, QWidget* parent, LocalClock clock,
                   std::unique_ptr<MonitorTimer> timer)
    : QDialog(parent), link_(link), messages_(messages), clock_(std::move(clock)),
      timer_(timer ? std::move(timer) : MakeQtMonitorTimer()), powerLog_(clock_)
{
    // powerLog_(clock_) depends on clock_ being declared before powerLog_, so the clock has
    // already been moved in when the log is built.
    setObjectName(QStringLiteral("142"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(Tr("DLG_TITLE_LASERPOWER", "激光器功率"));
    BuildControls();

    // The socket is a child of the dialog and is destroyed with it. The destructor aborts it
    // first.
    socket_ = new QTcpSocket(this);
    connect(socket_, &QTcpSocket::readyRead, this, &CDemoDlg::OnSocketRead);
    connect(socket_, &QTcpSocket::bytesWritten, this, &CDemoDlg::OnSocketWrite);
    connect(socket_, &QTcpSocket::connected, this, &CDemoDlg::OnSocketConnected);
    connect(socket_, &QTcpSocket::disconnected, this, &CDemoDlg::OnSocketClosed);
    connect(socket_, &QTcpSocket::errorOccurred, this, &CDemoDlg::OnSocketError);

    draw_ = ReadDrawSettings(settings_);
    xLimitEdit_->setText(Q(FormatInt(draw_.iXMax)));
    yLimitEdit_->setText(Q(FormatInt(draw_.iYMax)));
    plot_->SetLimits(draw_.iXMax, draw_.iYMax);
    int address[4];
    // The address field is filled only when the stored address parses. addressText_ still keeps
    // the stored text as it is.
    if (ParseIPv4(draw_.strIP, address))
        addressEdit_->setText(Q(FormatIPv4(address)));
    portText_ = draw_.strEPort;
    addressText_ = draw_.strIP;
    portEdit_->setText(Q(portText_));
    PushValues();
    ShowEmission();

    // cardConnected_ is set only here. OnStartStop refuses to start while it is 0.
    if (link_.QueryVersion()) {
        cardConnected_ = 1;
    } else {
        ShowMessage(NoCardText());
        cardConnected_ = 0;
    }
    // A row the log could not take is said here once, counted beside the
    // plot, and tried again with the next row.
    powerLog_.SetNoticeHandler([this](const LogNotice& notice) { OnLogNotice(notice); });
    powerLog_.OpenDailyCsv("log");
}

CDemoDlg::~CDemoDlg()
{
    // CloseSocket sets closingOurselves_, so the abort's close and error signals do nothing during
    // destruction.
    timer_->Stop();
    CloseSocket();
}

void CDemoDlg::BuildControls()
{
    Label(this, Tr("IDC_LASERPOWER_IP", "激光器IP地址"), QRect(20, 20, 90, 22));
    addressEdit_ = Edit(this, 1123, QRect(115, 18, 130, 26));
    // OnConnect relies on this validator through hasAcceptableInput.
    addressEdit_->setValidator(new AddressValidator(addressEdit_));
    Label(this, Tr("IDC_LASERPOWER_PORT", "端口号"), QRect(265, 20, 50, 22));
    portEdit_ = Edit(this, 1033, QRect(320, 18, 80, 26));
    connectButton_ = Button(this, 1000, ConnectCaption(), QRect(420, 16, 110, 30));

    messageEdit_ = Edit(this, 1053, QRect(20, 56, 720, 26));
    messageEdit_->setReadOnly(true);

    Label(this, Tr("IDC_LASERPOWER_XMAX", "最大采样时间（X轴）"), QRect(20, 96, 140, 22));
    xLimitEdit_ = Edit(this, 1041, QRect(165, 94, 70, 26));
    Label(this, QStringLiteral("ms"), QRect(240, 96, 25, 22));
    Label(this, Tr("IDC_LASERPOWER_YMAX", "最大功率（Y轴）"), QRect(280, 96, 110, 22));
    yLimitEdit_ = Edit(this, 1042, QRect(395, 94, 70, 26));
    Label(this, QStringLiteral("w"), QRect(470, 96, 20, 22));
    auto* save = Button(this, 1002, Tr("IDC_LASERPOWER_SAVE", "保存"), QRect(510, 92, 90, 30));

    Label(this, Tr("IDC_LASERPOWER_EMITTING", "正在出光"), QRect(20, 136, 60, 22));
    emissionIcon_ = new QLabel(this);
    emissionIcon_->setObjectName(QStringLiteral("1125"));
    emissionIcon_->setGeometry(85, 133, 26, 26);
    Label(this, Tr("IDC_LASERPOWER_WAVE", "波形号"), QRect(135, 136, 50, 22));
    waveEdit_ = Edit(this, 1044, QRect(190, 134, 60, 26));
    waveEdit_->setReadOnly(true);
    startButton_ = Button(this, 1057, StartCaption(), QRect(280, 130, 110, 32));
    logState_ = new QLabel(this);
    logState_->setObjectName(QStringLiteral("logState"));
    logState_->setGeometry(410, 136, 330, 22);
    logState_->setStyleSheet(QStringLiteral("color: #b00000;"));
    // The label stays hidden until ShowLogState finds a lost row.
    logState_->hide();

    plot_ = new CPowerPlot(this);
    plot_->setGeometry(20, 172, 720, 330);
    Label(this, Tr("IDC_LASERPOWER_NOTE", "注：出光时间如果太短，上位机软件将无法监测到"), QRect(20, 510, 720, 22));
    setFixedSize(760, 542);

    connect(connectButton_, &QPushButton::clicked, this, &CDemoDlg::OnConnect);
    connect(startButton_, &QPushButton::clicked, this, &CDemoDlg::OnStartStop);
    connect(save, &QPushButton::clicked, this, &CDemoDlg::OnSave);
}

void CDemoDlg::ShowMessage(const std::string& text)
{
    // While a fault is shown, routine messages are dropped, not queued.
    if (faultShown_)
        return;
    messageText_ = MonitorMessage(clock_(), text);
    PushValues();
}

void CDemoDlg::ShowFault(const std::string& text)
{
    // Clearing the flag lets this fault replace an older one. Setting it again afterwards holds
    // the new fault against routine messages.
    faultShown_ = false;
    ShowMessage(text);
    faultShown_ = true;
}

void CDemoDlg::PushValues()
{
    messageEdit_->setText(Q(messageText_));
    // The cursor goes back to 0 so a long message shows its beginning.
    messageEdit_->setCursorPosition(0);
    waveEdit_->setText(Q(FormatInt(values_.iWaveNumber)));
}

void CDemoDlg::StopMonitoring()
{
    startButton_->setText(StartCaption());
    timer_->Stop();
    monitoring_ = 0;
    // Nothing is watched any more: the lamp says so.
    values_.iEmitting = 0;
    ShowEmission();
}

void CDemoDlg::SetConnectedCaption(bool connected)
{
    // OnConnect reads connectionShown_ to decide whether a click disconnects or connects.
    connectionShown_ = connected;
    connectButton_->setText(connected ? DisconnectCaption() : ConnectCaption());
}

void CDemoDlg::ShowLaserChange(LaserChange change)
{
    if (change == LaserChange::StoppedAnswering) {
        // The back-off count is divided by 1000 with integer division, so a count of 2500 shows
        // "2".
        const std::string seconds = FormatInt(laserPoll_.Limits().backOff.count() / 1000);
        ShowFault(FillText(Text("DLG_TEXT_COM_214",
                                "激光器无应答：连续 %1 次询问都没有有效回答，功率未读到。每 %2 秒再询问一次。"),
                           {FormatInt(laserPoll_.Unanswered()), seconds}));
    } else if (change == LaserChange::AnsweringAgain) {
        ShowFault(Text("DLG_TEXT_COM_215", "激光器已恢复应答。"));
        // Recovery replaces the standing fault. Clearing the flag lets the next routine message
        // replace the recovery notice in turn.
        faultShown_ = false;
    }
}

void CDemoDlg::OnLogNotice(const LogNotice& notice)
{
    // The tooltip always carries the latest notice, whatever its kind.
    logState_->setToolTip(QString::fromStdString(LogNoticeText(notice)));
    ShowLogState();
    // The loss once in a message; the rows going in again in the message
    // line, where it stays until the operator acts.
    if (notice.kind == LogNotice::Lost)
        messages_.Show(LogNoticeText(notice));
    else
        ShowFault(LogNoticeText(notice));
}

void CDemoDlg::ShowLogState()
{
    // The label shows nothing while no row is lost. Once shown, it stays visible with the latest
    // count.
    if (powerLog_.LostRows() == 0)
        return;
    logState_->setText(QString::fromStdString(
        FillText(Text("DLG_TEXT_COM_218", "功率记录已丢失 %1 行"), {FormatInt(powerLog_.LostRows())})));
    logState_->show();
}

void CDemoDlg::ShowEmission()
{
    // Only the value 1 lights the lamp, and every other value shows it idle.
    const bool lit = values_.iEmitting == 1;
    emissionIcon_->setPixmap(LampPixmap(lit));
    emissionIcon_->setProperty("icon", lit ? kEmittingIcon : kIdleIcon);
}

// ---- connect and disconnect ------------------------------------------------

void CDemoDlg::OnConnect()
{
    // Any click on this button dismisses a standing fault first.
    faultShown_ = false;
    if (connectionShown_) {
        CloseSocket();
        laserConnected_ = 0;
        SetConnectedCaption(false);
        ShowMessage(RetryText());
        return;
    }
    portText_ = ToStd(portEdit_->text());
    // An address with a field missing names no laser.
    addressText_ = addressEdit_->hasAcceptableInput() ? ToStd(addressEdit_->text()) : std::string();
    if (portText_.empty() || addressText_.empty()) {
        ShowMessage(Text("DLG_TEXT_COM_203", "Connect Server Msg Incomplete!!!"));
        return;
    }
    // "2OOOO" is no port: never connect to port 2 for it.
    const std::optional<int> port = TypedLaserPort(portText_);
    if (!port) {
        messages_.Show(WholeNumberRefusal(PortLabel(), portText_, 1, kLargestLaserPort));
        return;
    }
    // The port passes through FormatInt, so the parsed number is what ConnectLaser reads.
    laserConnected_ = ConnectLaser(addressText_, FormatInt(*port));
    // A 1 only means the connection has started. The caption switches to disconnect at once, and
    // errors or success arrive later through the socket signals.
    if (laserConnected_ == 1) {
        SetConnectedCaption(true);
    } else {
        CloseSocket();
        SetConnectedCaption(false);
        ShowMessage(RetryText());
    }
}

int CDemoDlg::ConnectLaser(const std::string& address, const std::string& port)
{
    int bytes[4];
    // A port number of 0 marks a refused port.
    const int portNumber = LaserPortNumber(port);
    if (portNumber == 0 || !ParseIPv4(address, bytes))
        return 0;
    // The old link is dropped, and the poll and answer stream are reset, so answers from an
    // earlier laser do not count for this one.
    CloseSocket();
    laserPoll_.Reset();
    laserStream_.NewQuestion();
    const quint32 ipv4 = (static_cast<quint32>(bytes[0]) << 24) | (static_cast<quint32>(bytes[1]) << 16) |
                         (static_cast<quint32>(bytes[2]) << 8) | static_cast<quint32>(bytes[3]);
    socket_->connectToHost(QHostAddress(ipv4), static_cast<quint16>(portNumber));
    // The connection goes on in the background; the socket tells how it ends.
    return socket_->state() == QAbstractSocket::UnconnectedState ? 0 : 1;
}

void CDemoDlg::CloseSocket()
{
    // abort() can emit disconnected and errorOccurred synchronously. The flag makes both handlers
    // ignore them.
    closingOurselves_ = true;
    socket_->abort();
    closingOurselves_ = false;
    linkUp_ = false;
}

// ---- socket events ---------------------------------------------------------

void CDemoDlg::OnSocketRead()
{
    // The loop reads until read() returns 0, so all buffered bytes are handled in one event.
    for (;;) {
        char buffer[kLaserReceiveSize];
        const qint64 n = socket_->read(buffer, sizeof buffer);
        if (n == 0)
            return;
        std::string bytes;
        // On a read error, the error message is followed by ReceivedMessage of empty bytes, and
        // the empty input still goes to the stream before the method returns.
        if (n < 0)
            ShowMessage(Text("DLG_TEXT_COM_206", "接收到一个错误信息!"));
        else
            bytes.assign(buffer, static_cast<std::size_t>(n));
        ShowMessage(ReceivedMessage(bytes));
        for (const LaserAnswer& answer : laserStream_.Add(bytes)) {
            ApplyLaserAnswer(answer, values_);
            // Each complete answer updates values_, and any change in the laser's answering is
            // reported.
            ShowLaserChange(laserPoll_.Answered(answer));
        }
        if (n < 0)
            return;
    }
}

void CDemoDlg::OnSocketWrite()
{
    ShowMessage(Text("DLG_TEXT_COM_208", "发送数据"));
}

void CDemoDlg::OnSocketConnected()
{
    linkUp_ = true;
    ShowMessage(Text("DLG_TEXT_COM_205", "Connect successful"));
}

void CDemoDlg::OnSocketClosed()
{
    // A close we caused ourselves was already handled by the caller.
    if (closingOurselves_)
        return;
    // The laser ended the link: nothing is asked on it any more, the button
    // offers to connect again, and the message stays until the operator acts.
    linkUp_ = false;
    laserConnected_ = 0;
    SetConnectedCaption(false);
    ShowFault(Text("DLG_TEXT_COM_209", "关闭服务器"));
}

void CDemoDlg::OnSocketError()
{
    if (closingOurselves_)
        return;
    // A laser that goes away after connecting is the close event's; a
    // connection that never came up leaves the window disconnected.
    if (linkUp_ || !connectionShown_)
        return;
    // The code is the socket's error enum as an integer.
    const int code = static_cast<int>(socket_->error());
    CloseSocket();
    laserConnected_ = 0;
    SetConnectedCaption(false);
    ShowMessage(FillText(Text("DLG_TEXT_COM_204", "Connect Error Code : %1"), {FormatInt(code)}));
}

// ---- monitoring ------------------------------------------------------------

void CDemoDlg::OnStartStop()
{
    // Any click on this button dismisses a standing fault first.
    faultShown_ = false;
    // Stopping needs no laser: one that went away while watched must not
    // keep the poll running.
    if (monitoring_ != 0) {
        StopMonitoring();
        return;
    }
    if (laserConnected_ == 0) {
        messages_.Show(NotConnectedText());
        return;
    }
    if (cardConnected_ == 0) {
        messages_.Show(NoCardText());
        return;
    }
    startButton_->setText(StopCaption());
    // The tick captures this, so the destructor stops the timer before the window goes away.
    timer_->Start(kPeriodMs, [this] { OnTimer(); });
    monitoring_ = 1;
}

bool CDemoDlg::SendLaser(const char* command)
{
    // A partial write counts as a failure, the same as a socket that is not connected.
    const qint64 length = static_cast<qint64>(std::char_traits<char>::length(command));
    if (socket_->state() != QAbstractSocket::ConnectedState || socket_->write(command, length) != length) {
        ShowMessage(FillText(Text("DLG_TEXT_COM_210", "Server Socket failed to send: %1"),
                             {FormatInt(static_cast<int>(socket_->error()))}));
        return false;
    }
    return true;
}

void CDemoDlg::OnTimer()
{
    // A message box of this tick runs its own event loop; the timer must not
    // start another tick inside it.
    if (inTick_)
        return;
    // inTick_ is cleared again only after the tick finishes, including any message boxes it opens.
    inTick_ = true;
    // Answers that reached the socket but whose event waits behind this tick
    // are the last question's: take them now, not as the next tick's.
    if (socket_->state() == QAbstractSocket::ConnectedState)
        socket_->waitForReadyRead(0);
    // The poll callback opens a new question on the stream before sending both commands, so the
    // answers that follow are matched to this question.
    WindowTransport transport(link_, laserConnected_ == 1, [this] {
        laserStream_.NewQuestion();
        SendLaser(kOutputPowerCommand);
        SendLaser(kPeakPowerCommand);
        ShowMessage(Text("DLG_TEXT_COM_211", "正在给服务器发送指令") + "\r\n");
    });
    const MonitorTickOutcome tick =
        MonitorTick(transport, values_, MonitorSampleCounter(), laserPoll_, steadyNow_(), clock_, &counter_);
    // maxPowerW_ stays 0 until SetMaxPower is called.
    RecordEmissionEvents(tick.emissions, maxPowerW_, EmissionSource::PowerMonitor);
    ShowLaserChange(tick.laserChange);
    if (tick.statusRead) {
        ShowEmission();
        PushValues();
    }
    // Clearing comes before adding, so the first sample of a new emission starts a fresh curve.
    if (tick.clearPlot)
        plot_->Clear();
    if (tick.hasSample)
        plot_->AddSample(tick.sample);
    if (tick.hasRow) {
        powerLog_.WriteCsvRow(tick.row);
        ShowLogState();
    }
    // The card's port is gone (unplugged): the operator has been told, and
    // polling on would only repeat it.
    if (transport.portGone && monitoring_ != 0)
        StopMonitoring();
    inTick_ = false;
}

void CDemoDlg::OnSave()
{
    faultShown_ = false;
    // Every field whole, or nothing is saved: the first one that is not is
    // named. An empty port leaves the laser unset.
    const std::string addressText = ToStd(addressEdit_->text());
    int address[4];
    // An empty address is allowed and is saved as four zeros.
    if (!addressText.empty() && !ParseIPv4(addressText, address)) {
        messages_.Show(FillText(Text("DLG_TEXT_COM_220", "“%1”中的“%2”不是完整的 IP 地址（四个 0 至 255 的数）：未保存。"),
                                {ToStd(Tr("IDC_LASERPOWER_IP", "激光器IP地址")), addressText}));
        return;
    }
    if (addressText.empty())
        std::fill(address, address + 4, 0);
    // Spaces around the port are trimmed before it is checked.
    const std::string portText = ToStd(portEdit_->text().trimmed());
    const std::optional<int> port = TypedLaserPort(portText);
    if (!portText.empty() && !port) {
        messages_.Show(WholeNumberRefusal(PortLabel(), portText, 1, kLargestLaserPort));
        return;
    }
    // The two limits run through one loop, so each refusal names its own field.
    const struct {
        QLineEdit* edit;
        const char* key;
        const char* chinese;
    } limits[] = {{xLimitEdit_, "IDC_LASERPOWER_XMAX", "最大采样时间（X轴）"},
                  {yLimitEdit_, "IDC_LASERPOWER_YMAX", "最大功率（Y轴）"}};
    std::string limitTexts[2];
    for (int i = 0; i < 2; ++i) {
        const std::string text = ToStd(limits[i].edit->text());
        const std::optional<int> limit = TypedPlotLimit(text);
        if (!limit) {
            // A plot limit may be any whole number from 0 up to the largest int.
            messages_.Show(WholeNumberRefusal(ToStd(Tr(limits[i].key, limits[i].chinese)), text, 0,
                                              std::numeric_limits<int>::max()));
            return;
        }
        limitTexts[i] = FormatInt(*limit);
    }
    // SaveDrawSettings fills draw_. If it fails, the message names the settings file.
    if (!SaveDrawSettings(settings_, address, port ? FormatInt(*port) : std::string(), limitTexts[0],
                          limitTexts[1], draw_))
        messages_.Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_49"),
                                {CReadWriteOperate::SettingsFile().string()}));
    // The plot then takes whatever limits draw_ holds.
    plot_->SetLimits(draw_.iXMax, draw_.iYMax);
    PushValues();
}

} // namespace lumetra
