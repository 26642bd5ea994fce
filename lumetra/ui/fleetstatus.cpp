/*
 * A status label that, while a fleet reporter runs, shows its link state and is refreshed by a
 * one-second timer started in Start and stopped in Stop. The label is hidden whenever no reporter
 * is held. Start reads the station settings and returns with reporting off on a settings problem,
 * when reporting is switched off, or when the production record is off. Without LUMETRA_UI_FLEET
 * all four methods do nothing and the label stays hidden.
 */
#include "fleetstatus.h"

#include "languagetext.h"
#include "readwriteoperate.h"

#ifdef LUMETRA_UI_FLEET
#include "stationreporter.h"
#endif

namespace lumetra {

CFleetStatus::CFleetStatus(QWidget* parent) : QLabel(parent)
{
    setObjectName("fleetStatus");
    // Off the window's edge, as the group boxes above it are.
    setContentsMargins(10, 0, 10, 4);
    hide();
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &CFleetStatus::Refresh);
}

CFleetStatus::~CFleetStatus()
{
    Stop();
}

#ifdef LUMETRA_UI_FLEET

void CFleetStatus::Start(const std::filesystem::path& folder, ProductionRecord& record, MessageSink& messages)
{
    // Stopping first makes a second Start replace a running reporter instead of keeping it.
    Stop();
    fleet::StationSettings settings;
    std::string problem;
    const CReadWriteOperate ini;
    if (fleet::ReadStationSettings(ini, folder, StationName(ini), settings, problem) != 0) {
        messages.Show(problem);
        return;
    }
    if (!settings.report)
        return;
    if (!record.On()) {
        messages.Show(LanguageTable::Instance().Text("DLG_TEXT_COM_414"));
        return;
    }
    // The reporter is held locally until its Start succeeds, so a failed start leaves reporter_
    // empty and Reporting() false.
    auto reporter = std::make_unique<fleet::StationReporter>(settings);
    if (reporter->Start(record.File(), problem) != 0) {
        messages.Show(problem);
        return;
    }
    reporter_ = std::move(reporter);
    show();
    Refresh();
    timer_.start();
}

void CFleetStatus::Stop()
{
    timer_.stop();
    if (reporter_)
        reporter_->Stop();
    reporter_.reset();
    hide();
}

void CFleetStatus::Wake()
{
    if (reporter_)
        reporter_->Wake();
}

void CFleetStatus::Refresh()
{
    // A tick that arrives after Stop finds no reporter and changes nothing.
    if (!reporter_)
        return;
    const fleet::LinkStatus status = reporter_->Status();
    const QString text = QString::fromStdString(fleet::StationReporter::StatusText(status));
    // Written only when it changed, so a tooltip being read stays.
    if (text != this->text())
        setText(text);
    const QString style = status.problem.empty() ? QString() : QStringLiteral("color: #b00000;");
    if (style != styleSheet())
        setStyleSheet(style);
    const QString tip = QString::fromStdString(status.problem);
    if (tip != toolTip())
        setToolTip(tip);
}

#else

void CFleetStatus::Start(const std::filesystem::path&, ProductionRecord&, MessageSink&) {}
void CFleetStatus::Stop() {}
void CFleetStatus::Wake() {}
void CFleetStatus::Refresh() {}

#endif

} // namespace lumetra
