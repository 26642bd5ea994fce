/*
 * Builds the detection dialog in code, placing each control at fixed pixel positions and naming it
 * by its number, so later code finds controls by that name. Initialize applies the language texts,
 * hides the shutter and wobble head sections and asks the card for its version. Only when the card
 * answers is the single-shot poll timer armed. Each PollTick runs the poller, copies its values
 * into the controls, records emissions and run data, then re-arms for what is left of the period.
 * Clicks on the source, switch, alarm and shutter controls send frames through
 * SendDetectionCommand. done stops polling before the dialog closes.
 */
#include "autocheckdlg.h"

#include "languagetext.h"
#include "numtext.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <algorithm>
#include <array>

namespace lumetra {

namespace {

// Looks the key up in the language table and converts the std::string to a QString as UTF-8.
QString Tr(std::string_view key)
{
    return QString::fromStdString(LanguageTable::Instance().Text(key));
}

// Every created control and every lookup goes through this, so both use the same name. For
// example, 1045 becomes "1045".
QString Name(int id)
{
    return QString::number(id);
}

// Wraps a single-shot QTimer as a PollTimer. The timeout calls onTimeout only when one is set, so
// a shot that fires before Initialize assigns a handler does nothing.
class QtPollTimer : public PollTimer {
public:
    QtPollTimer()
    {
        timer_.setSingleShot(true);
        // A coarse timer may fire 5 % early or late; the period is a rule.
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (onTimeout)
                onTimeout();
        });
    }
    // QTimer::start on an active timer restarts it, which is how Arm replaces a pending shot. The
    // millisecond count is narrowed to int.
    void Arm(std::chrono::milliseconds delay) override { timer_.start(static_cast<int>(delay.count())); }
    void Stop() override { timer_.stop(); }
    bool Armed() const override { return timer_.isActive(); }

private:
    QTimer timer_;
};

// Texts from the language file; all but the title and the three buttons
// then take the size of their text plus 20 pixels each way.
struct ControlText {
    int id;
    const char* key;
    // When true, ApplyLanguageTexts resizes the control to its text, and BuildControls places it
    // so it lines up after that resize.
    bool fit;
};

// Each id must name a control that BuildControls creates, because ApplyLanguageTexts uses the
// found widget directly.
const std::array<ControlText, 24> kControlTexts = {{
    {1085, "IDC_STATIC_RUNSTATUS", true},
    {1081, "IDC_STATIC_READYSIGNAL", true},
    {1082, "IDC_STATIC_TRIGGERSIGNAL", true},
    {1083, "IDC_STATIC_RUNNINGSIGNAL", true},
    {1160, "IDC_STATIC_CURRECTPOWER", true},
    {1185, "IDC_STATIC_WAVENUMBER2", true},
    {1161, "IDC_STATIC_LASTWAVENUMBER", true},
    {1162, "IDC_STATIC_RUNCOUNTS", true},
    {1086, "IDC_STATIC_LASERSTATUS", true},
    {1163, "IDC_STATIC_LASERTYPE", true},
    {1115, "IDC_STATIC_LASERREADY", true},
    {1117, "IDC_STATIC_YLRKEN", true},
    {1118, "IDC_STATIC_YLRKRED", true},
    {1119, "IDC_STATIC_YLRKSTA", true},
    {1105, "IDC_RADIO_ENOUT", true},
    {1106, "IDC_RADIO_ENIN", true},
    {1107, "IDC_RADIO_REDOUT", true},
    {1108, "IDC_RADIO_REDIN", true},
    {1120, "IDC_STATIC_READY", true},
    {1121, "IDC_STATIC_ERROR", true},
    {1122, "IDC_STATIC_EN", true},
    {1088, "IDC_MFCBUTTO_ENONOFF", false},
    {1089, "IDC_MFCBUTTON_REDONOFF", false},
    {1090, "IDC_MFCBUTTON_ERRRST", false},
}};

// EnableLaserGroups enables the first group only for the YLR type and the second only for YLR-K,
// always in opposite states.
const std::initializer_list<int> kYlrGroup = {1114, 1115, 1103, 1104};
const std::initializer_list<int> kYlrkGroup = {1116, 1117, 1105, 1106, 1118, 1107, 1108, 1119,
                                               1111, 1112, 1113, 1120, 1121, 1122, 1090};
// The shutter section as the check box 1091 shows it.
const std::initializer_list<int> kShutterPart = {1095, 1092, 1096, 1056, 1051, 1052,
                                                 1054, 1055, 1059, 1060, 1061, 1062};
// These radios are shown only while check box 1056 is checked, and they are hidden whenever the
// shutter section is hidden.
const std::initializer_list<int> kShutterSwitches = {1063, 1064, 1065, 1067};
// Radio pairs of the shutter flags, in the order of AutoCheckValues::shutters.
const std::array<std::pair<int, int>, 6> kShutterPairs = {
    {{1051, 1052}, {1054, 1055}, {1059, 1060}, {1061, 1062}, {1063, 1064}, {1065, 1067}}};

constexpr int kLampSize = 18;

// The circle is inset by 1.5 pixels on each side, giving a 15-pixel disc in the 18-pixel pixmap,
// so its antialiased outline stays inside the pixmap. Any value other than Green or Red is drawn
// grey.
QPixmap LampPixmap(Lamp lamp)
{
    QPixmap pixmap(kLampSize, kLampSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = lamp == Lamp::Green ? QColor(0, 200, 0) : lamp == Lamp::Red ? QColor(225, 0, 0) : QColor(170, 170, 170);
    painter.setPen(QPen(fill.darker(160), 1));
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(1.5, 1.5, kLampSize - 3, kLampSize - 3));
    return pixmap;
}

// SetLamp stores this name on the label to skip redrawing a lamp that has not changed.
const char* LampName(Lamp lamp)
{
    return lamp == Lamp::Green ? "green" : lamp == Lamp::Red ? "red" : "grey";
}

} // namespace

CAutoCheckDlg::CAutoCheckDlg(CardLink& link, MessageSink& messages, std::filesystem::path runDataFile,
                             double maxPowerW, QWidget* parent)
    : QDialog(parent),
      link_(link),
      messages_(messages),
      runDataFile_(std::move(runDataFile)),
      maxPowerW_(maxPowerW),
      poller_(link),
      timer_(std::make_unique<QtPollTimer>())
{
    setObjectName(QStringLiteral("132"));
    setWindowTitle(QStringLiteral("动态检测"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // BuildControls must run before ConnectControls, because ConnectControls finds the buttons by
    // their object names.
    BuildControls();
    ConnectControls();
    setFixedSize(690, 350);
}

CAutoCheckDlg::~CAutoCheckDlg()
{
    // Stops any pending shot, including one from a timer passed in through SetPollTimer.
    timer_->Stop();
}

void CAutoCheckDlg::SetPollTimer(std::unique_ptr<PollTimer> timer)
{
    // The old timer is stopped before it is dropped. The new timer gets its onTimeout only from
    // Initialize, which is why this call must come before Initialize.
    if (timer_)
        timer_->Stop();
    timer_ = std::move(timer);
}

QWidget* CAutoCheckDlg::Control(int id) const
{
    // findChild searches all descendants and returns null when no child has that number.
    return findChild<QWidget*>(Name(id));
}

QRadioButton* CAutoCheckDlg::Radio(int id) const
{
    return findChild<QRadioButton*>(Name(id));
}

QLineEdit* CAutoCheckDlg::Edit(int id) const
{
    return findChild<QLineEdit*>(Name(id));
}

void CAutoCheckDlg::BuildControls()
{
    // Rows are given by the line their texts stand on. A control that takes
    // its text's size plus 20 pixels later is placed so its text then sits
    // on that line, as its neighbours' do.
    const int fittedHeight = fontMetrics().height() + 20;
    auto top = [fittedHeight](int id, int centre, int height) {
        const bool fitted = std::any_of(kControlTexts.begin(), kControlTexts.end(),
                                        [id](const ControlText& c) { return c.id == id && c.fit; });
        return centre - (fitted ? fittedHeight : height) / 2;
    };
    auto label = [this, top](int id, const QString& text, int x, int centre) {
        auto* l = new QLabel(text, this);
        // Callers that pass 0 get an unnamed label and may name it themselves.
        if (id != 0)
            l->setObjectName(Name(id));
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // A fitted label grows over its neighbours; it must not take their clicks.
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
        l->adjustSize();
        l->move(x, top(id, centre, l->height()));
        return l;
    };
    auto edit = [this](int id, const QString& text, int x, int centre, int width = 70) {
        auto* e = new QLineEdit(text, this);
        e->setObjectName(Name(id));
        // Edits are a fixed 22 pixels high and centred on their line; the width defaults to 70.
        e->setGeometry(x, centre - 11, width, 22);
        return e;
    };
    auto button = [this](int id, const QString& text, int x, int centre, int width, int height) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(Name(id));
        b->setGeometry(x, centre - height / 2, width, height);
        // Without this, whichever push button has focus would become the dialog's default and take
        // the Enter key.
        b->setAutoDefault(false);
        return b;
    };
    auto pair = [this, top](int first, const QString& firstText, int second, const QString& secondText, int x1,
                            int x2, int centre) {
        // A group of its own makes the two radios exclusive with each other only. Otherwise every
        // radio with this dialog as parent would form one exclusive set.
        auto* group = new QButtonGroup(this);
        for (auto [id, text, x] : {std::tuple{first, firstText, x1}, std::tuple{second, secondText, x2}}) {
            auto* r = new QRadioButton(text, this);
            r->setObjectName(Name(id));
            r->adjustSize();
            r->move(x, top(id, centre, r->height()));
            group->addButton(r);
        }
    };
    auto groupBox = [this](int id, const QString& title, const QRect& geometry) {
        auto* g = new QGroupBox(title, this);
        g->setObjectName(Name(id));
        g->setGeometry(geometry);
        return g;
    };

    // Group boxes first: the controls drawn over them take the clicks.
    groupBox(1114, QStringLiteral("YLR(10v)"), QRect(320, 72, 355, 54));
    groupBox(1116, QStringLiteral("YLR-K(4v)"), QRect(320, 134, 355, 206));
    groupBox(1092, QStringLiteral("光闸"), QRect(20, 350, 300, 110));

    // Emission signals and counters.
    label(1085, QStringLiteral("出光动态"), 20, 20);
    const int signalRows[] = {52, 82, 112};
    const std::array<std::tuple<int, int, int, const char*>, 3> signalsList = {
        {{1081, 1045, 1046, "请求出光"}, {1082, 1047, 1048, "触发出光"}, {1083, 1049, 1050, "正在出光"}}};
    for (std::size_t i = 0; i < signalsList.size(); ++i) {
        auto [labelId, on, off, text] = signalsList[i];
        label(labelId, QString::fromUtf8(text), 20, signalRows[i]);
        // Each signal row has an on and an off radio at x 170 and 235, on the rows 52, 82 and 112.
        pair(on, QStringLiteral("on"), off, QStringLiteral("off"), 170, 235, signalRows[i]);
    }
    label(1160, QStringLiteral("当前功率(%)"), 20, 150);
    edit(1066, QStringLiteral("0"), 170, 150);
    label(1185, QStringLiteral("当前波形号"), 20, 180);
    edit(1053, QStringLiteral("0"), 170, 180);
    label(1161, QStringLiteral("上次波形号"), 20, 210);
    edit(1040, QStringLiteral("0"), 170, 210);
    label(1162, QStringLiteral("出光次数"), 20, 240);
    edit(1100, QStringLiteral("0"), 170, 240);
    // The label gets a non-numeric name so that looking up "1099" finds only the edit. Because it
    // is not in kControlTexts, it keeps this text.
    label(0, QString::fromStdString(ShownText({"DLG_TEXT_COM_158", "出光时间"})), 20, 270)->setObjectName(QStringLiteral("1099label"));
    edit(1099, QStringLiteral("0.00"), 170, 270)->setReadOnly(true);
    label(0, QStringLiteral("ms"), 246, 270)->setObjectName(QStringLiteral("1099unit"));

    // Laser.
    label(1086, QStringLiteral("激光器状态"), 320, 20);
    label(1163, QStringLiteral("激光器类型："), 320, 52);
    pair(1101, QStringLiteral("YLR(10v)"), 1102, QStringLiteral("YLR-K(4v)"), 440, 550, 52);
    label(1115, QStringLiteral("激光器状态："), 332, 104);
    pair(1103, QStringLiteral("OK"), 1104, QStringLiteral("Error"), 460, 550, 104);

    label(1117, QStringLiteral("激光器使能："), 332, 168);
    pair(1105, QStringLiteral("外控"), 1106, QStringLiteral("内控"), 440, 515, 168);
    button(1088, QStringLiteral("开启/关闭"), 590, 168, 78, 26);
    label(1118, QStringLiteral("激光器红光："), 332, 200);
    pair(1107, QStringLiteral("外控"), 1108, QStringLiteral("内控"), 440, 515, 200);
    button(1089, QStringLiteral("开启/关闭"), 590, 200, 78, 26);
    label(1119, QStringLiteral("激光器状态："), 332, 232);
    const std::array<std::tuple<int, int, const char*>, 3> lamps = {
        {{1111, 1120, "就绪Ready"}, {1112, 1121, "报警Error"}, {1113, 1122, "使能EmissionOn/Off"}}};
    for (std::size_t i = 0; i < lamps.size(); ++i) {
        auto [lampId, labelId, text] = lamps[i];
        // The lamp rows fall at 260, 286 and 312, 26 pixels apart. The lamp sits at x 345 and its
        // text at 370.
        const int centre = 260 + static_cast<int>(i) * 26;
        auto* lamp = new QLabel(this);
        lamp->setObjectName(Name(lampId));
        lamp->setGeometry(345, centre - kLampSize / 2, kLampSize, kLampSize);
        label(labelId, QString::fromUtf8(text), 370, centre);
    }
    button(1090, QStringLiteral("清除报警"), 560, 312, 108, 30);

    // The shutter section and the wobble head area: kept hidden.
    auto* shutterPart = new QCheckBox(QStringLiteral("启用光闸部分"), this);
    shutterPart->setObjectName(Name(1091));
    shutterPart->setGeometry(20, 330, 140, 20);
    auto* shutterControl = new QCheckBox(QStringLiteral("使能光闸内控"), this);
    shutterControl->setObjectName(Name(1056));
    shutterControl->setGeometry(30, 370, 140, 20);
    label(1095, QStringLiteral("光闸1"), 30, 410);
    label(1096, QStringLiteral("光闸2"), 30, 440);
    pair(1051, QStringLiteral("开"), 1052, QStringLiteral("关"), 80, 120, 410);
    pair(1054, QStringLiteral("开"), 1055, QStringLiteral("关"), 160, 200, 410);
    pair(1059, QStringLiteral("开"), 1060, QStringLiteral("关"), 80, 120, 440);
    pair(1061, QStringLiteral("开"), 1062, QStringLiteral("关"), 160, 200, 440);
    pair(1063, QStringLiteral("开"), 1064, QStringLiteral("关"), 240, 280, 410);
    pair(1065, QStringLiteral("开"), 1067, QStringLiteral("关"), 240, 280, 440);
    label(1087, QStringLiteral("摆动头状态"), 340, 360);
    int x = 340;
    // The five fields are 50 pixels wide and 56 apart, at x 340, 396, 452, 508 and 564.
    for (int id : {1132, 1131, 1006, 1015, 1018}) {
        edit(id, QStringLiteral("--/--"), x, 390, 50)->setEnabled(false);
        x += 56;
    }
    edit(1130, QStringLiteral("0"), 340, 420, 50)->setEnabled(false);
    for (int id : {1091, 1092, 1095, 1096, 1056, 1051, 1052, 1054, 1055, 1059, 1060, 1061, 1062, 1063, 1064, 1065,
                   1067, 1087, 1132, 1131, 1006, 1015, 1018, 1130})
        Control(id)->hide();

    // The members' initial values.
    CheckPair(1045, 1046, kRadioOff);
    CheckPair(1047, 1048, kRadioOff);
    CheckPair(1049, 1050, kRadioOff);
    CheckPair(1101, 1102, 0);
    CheckPair(1103, 1104, 0);
    CheckPair(1105, 1106, 0);
    CheckPair(1107, 1108, 0);
    for (auto [first, second] : kShutterPairs)
        CheckPair(first, second, kRadioOff);
}

void CAutoCheckDlg::ConnectControls()
{
    auto onClick = [this](int id, std::function<void()> handler) {
        // Using the dialog as the connection's context ends each connection together with the
        // dialog.
        connect(findChild<QAbstractButton*>(Name(id)), &QAbstractButton::clicked, this, std::move(handler));
    };
    onClick(1105, [this] { OnLaserEnableSource(false); });
    onClick(1106, [this] { OnLaserEnableSource(true); });
    onClick(1107, [this] { OnRedLightSource(false); });
    onClick(1108, [this] { OnRedLightSource(true); });
    onClick(1088, [this] { OnLaserEnableSwitch(); });
    onClick(1089, [this] { OnRedLightSwitch(); });
    onClick(1090, [this] { OnClearAlarm(); });
    onClick(1101, [this] { EnableLaserGroups(true); });
    onClick(1102, [this] { EnableLaserGroups(false); });
    // The shutter switches send their frames directly, and the dialog keeps no state for them.
    onClick(1063, [this] { Command(SwitchFrame(CardSwitch::Shutter1, true)); });
    onClick(1064, [this] { Command(SwitchFrame(CardSwitch::Shutter1, false)); });
    onClick(1065, [this] { Command(SwitchFrame(CardSwitch::Shutter2, true)); });
    onClick(1067, [this] { Command(SwitchFrame(CardSwitch::Shutter2, false)); });
    auto* shutterPart = findChild<QCheckBox*>(Name(1091));
    // clicked fires only on user clicks, so the setChecked in Initialize does not reach these
    // handlers.
    connect(shutterPart, &QCheckBox::clicked, this, [this](bool checked) { OnShutterPart(checked); });
    auto* shutterControl = findChild<QCheckBox*>(Name(1056));
    connect(shutterControl, &QCheckBox::clicked, this, [this](bool checked) { OnShutterControl(checked); });
}

void CAutoCheckDlg::ApplyLanguageTexts()
{
    setWindowTitle(Tr("DLG_TITLE_AUTOTEST"));
    for (const ControlText& c : kControlTexts) {
        QWidget* w = Control(c.id);
        const QString text = Tr(c.key);
        if (auto* l = qobject_cast<QLabel*>(w))
            l->setText(text);
        else if (auto* b = qobject_cast<QAbstractButton*>(w))
            b->setText(text);
        if (c.fit) {
            const QSize extent = w->fontMetrics().size(Qt::TextSingleLine, text);
            // The text's extent plus 20 in each direction: a 60 × 16 text gives an 80 × 36
            // control. Controls not marked fit keep their built geometry.
            w->resize(extent.width() + 20, extent.height() + 20);
        }
    }
}

void CAutoCheckDlg::CheckPair(int firstId, int secondId, int index)
{
    // Index 0 checks the first radio and any other value checks the second, so a laserType of 1
    // checks 1102. The pair's group then unchecks the other radio. An unknown id does nothing.
    QRadioButton* r = Radio(index == 0 ? firstId : secondId);
    if (r != nullptr)
        r->setChecked(true);
}

void CAutoCheckDlg::SetShown(std::initializer_list<int> ids, bool shown)
{
    for (int id : ids)
        if (QWidget* w = Control(id))
            w->setVisible(shown);
}

void CAutoCheckDlg::EnableLaserGroups(bool ylr)
{
    for (int id : kYlrGroup)
        Control(id)->setEnabled(ylr);
    // Clear alarm (1090) is in the YLR-K group, so choosing YLR disables it.
    for (int id : kYlrkGroup)
        Control(id)->setEnabled(!ylr);
}

void CAutoCheckDlg::SetLamp(int id, Lamp lamp)
{
    auto* l = findChild<QLabel*>(Name(id));
    // Until the first call, the property matches none of the three names, so every lamp is drawn
    // once.
    if (l->property("lamp").toString() == LampName(lamp))
        return;
    l->setPixmap(LampPixmap(lamp));
    l->setProperty("lamp", QString::fromLatin1(LampName(lamp)));
}

void CAutoCheckDlg::Initialize()
{
    // Guards against a second run when a caller calls Initialize before exec.
    if (initialized_)
        return;
    initialized_ = true;
    ApplyLanguageTexts();
    // setChecked emits no clicked signal, so the SetShown calls below do the hiding.
    findChild<QCheckBox*>(Name(1091))->setChecked(false);
    SetShown(kShutterPart, false);
    SetShown(kShutterSwitches, false);
    EnableLaserGroups(true);
    // The on/off buttons stay disabled until the internal source is chosen for them.
    Control(1088)->setEnabled(false);
    Control(1089)->setEnabled(false);
    for (int id : {1111, 1112, 1113})
        SetLamp(id, Lamp::Grey);

    // Without a card answer the dialog still opens, but polling stays off and nothing is armed.
    if (!link_.QueryVersion()) {
        messages_.Show(LanguageTable::Instance().Text("DLG_TEXT_COM_6"));
        return;
    }
    polling_ = true;
    // The handler is set before the first Arm so that the shot reaches PollTick.
    timer_->onTimeout = [this] { PollTick(); };
    timer_->Arm(std::chrono::milliseconds(kAutoCheckPeriodMs));
}

int CAutoCheckDlg::exec()
{
    // The first shot fires inside the modal loop that QDialog::exec runs.
    Initialize();
    return QDialog::exec();
}

bool CAutoCheckDlg::Polling() const
{
    return polling_;
}

void CAutoCheckDlg::done(int result)
{
    // Clearing the flag first makes a shot that is already queued return at once in PollTick.
    polling_ = false;
    timer_->Stop();
    QDialog::done(result);
}

void CAutoCheckDlg::PollTick()
{
    // Ticks arriving after done or after a stop outcome do nothing.
    if (!polling_)
        return;
    const auto started = std::chrono::steady_clock::now();
    TickOutcome outcome = poller_.Tick();
    // ShowValues also refreshes the counters, so countersValid alone only updates those two
    // fields.
    if (outcome.statusValid)
        ShowValues();
    if (outcome.countersValid)
        ShowCounters();
    RecordEmissionEvents(outcome.emissions, maxPowerW_, EmissionSource::Detection);
    // A run record that cannot be written is named once per opening, not at
    // every emission of a running machine.
    if (outcome.emission && !WriteRunData(runDataFile_, *outcome.emission, maxPowerW_) && !runDataFailureShown_) {
        runDataFailureShown_ = true;
        messages_.Show(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_50"), {runDataFile_.string()}));
    }
    if (outcome.stop) {
        // Polling ends without re-arming, but the dialog stays open.
        polling_ = false;
        return;
    }
    // What is left of the period; none when the exchanges took longer.
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto period = std::chrono::milliseconds(kAutoCheckPeriodMs);
    // For example, with a 50 ms period, exchanges taking 30 ms arm 20 ms. Exchanges taking 70 ms
    // arm 0, so the next tick runs as soon as the event loop returns.
    if (polling_)
        timer_->Arm(spent < period ? period - spent : std::chrono::milliseconds(0));
}

void CAutoCheckDlg::ShowValues()
{
    const AutoCheckValues& v = poller_.values;
    CheckPair(1045, 1046, v.requested);
    CheckPair(1047, 1048, v.triggered);
    CheckPair(1049, 1050, v.running);
    Edit(1066)->setText(QString::number(v.power));
    Edit(1040)->setText(QString::number(v.previousWave));
    Edit(1053)->setText(QString::number(v.currentWave));
    // Only the first four shutter pairs come from the card. The two switch pairs show only what
    // the user clicked.
    for (std::size_t i = 0; i < 4; ++i)
        CheckPair(kShutterPairs[i].first, kShutterPairs[i].second, v.shutters[i]);
    CheckPair(1101, 1102, v.laserType);
    EnableLaserGroups(v.laserType == 0);
    CheckPair(1103, 1104, v.laserStatus);
    SetLamp(1111, v.lamps[0]);
    SetLamp(1112, v.lamps[1]);
    SetLamp(1113, v.lamps[2]);
    // The sources are shown from the dialog's own choices, so a poll does not undo the user's
    // selection.
    CheckPair(1105, 1106, laserEnableSource_);
    CheckPair(1107, 1108, redLightSource_);
    ShowCounters();
}

void CAutoCheckDlg::ShowCounters()
{
    const AutoCheckValues& v = poller_.values;
    // Shown with two decimals, for example 12.50.
    Edit(1099)->setText(QString::fromStdString(FormatFixed(v.lastEmissionMs, 2)));
    Edit(1100)->setText(QString::number(v.emissionCount));
}

void CAutoCheckDlg::Command(const std::string& frame)
{
    SendDetectionCommand(link_, messages_, frame);
}

void CAutoCheckDlg::OnLaserEnableSource(bool internal)
{
    // Choosing internal enables the matching on/off button, and choosing external disables it.
    laserEnableSource_ = internal ? 1 : 0;
    Control(1088)->setEnabled(internal);
    Command(SwitchFrame(CardSwitch::LaserEnableSource, internal));
}

void CAutoCheckDlg::OnRedLightSource(bool internal)
{
    redLightSource_ = internal ? 1 : 0;
    Control(1089)->setEnabled(internal);
    Command(SwitchFrame(CardSwitch::RedLightSource, internal));
}

void CAutoCheckDlg::OnLaserEnableSwitch()
{
    // Toggles the dialog's own record, not a value read from the card. Starting at 0, the first
    // click sends on.
    laserEnableOn_ = laserEnableOn_ != 0 ? 0 : 1;
    Command(SwitchFrame(CardSwitch::LaserEnable, laserEnableOn_ != 0));
}

void CAutoCheckDlg::OnRedLightSwitch()
{
    redLightOn_ = redLightOn_ != 0 ? 0 : 1;
    Command(SwitchFrame(CardSwitch::RedLight, redLightOn_ != 0));
}

void CAutoCheckDlg::OnClearAlarm()
{
    Command(ClearAlarmFrame());
}

void CAutoCheckDlg::OnShutterPart(bool checked)
{
    SetShown(kShutterPart, checked);
    // Checking the section does not show the switches; they follow check box 1056.
    if (!checked)
        SetShown(kShutterSwitches, false);
}

void CAutoCheckDlg::OnShutterControl(bool checked)
{
    SetShown(kShutterSwitches, checked);
    Command(SwitchFrame(CardSwitch::ShutterControl, checked));
}

} // namespace lumetra
