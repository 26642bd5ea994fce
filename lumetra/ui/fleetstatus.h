// The station's fleet link at the foot of the main window: one line, shown
// only while reporting is on ("Fleet: connected, 3 queued"), red with the
// last fault while there is one. It owns the link, whose work runs on a
// thread of its own; the line is refreshed once a second.
#pragma once

#include "messages.h"
#include "productionrecord.h"

#include <QLabel>
#include <QTimer>

#include <filesystem>
#include <memory>

namespace fleet {
class StationReporter;
}

namespace lumetra {

class CFleetStatus : public QLabel {
    Q_OBJECT
public:
    explicit CFleetStatus(QWidget* parent = nullptr);
    ~CFleetStatus() override;

    // Starts reporting `record` when the FLEET section of "system.ini"
    // switches it on; a setting or password file it refuses is said through
    // `messages`, and reporting stays off.
    void Start(const std::filesystem::path& folder, ProductionRecord& record, MessageSink& messages);
    void Stop();
    // New events were recorded.
    void Wake();
    // Reads the link's state into the line (the timer's tick).
    void Refresh();
    bool Reporting() const { return reporter_ != nullptr; }

private:
    std::unique_ptr<fleet::StationReporter> reporter_;
    QTimer timer_;
};

} // namespace lumetra
