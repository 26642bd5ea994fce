// "导出波形": the waveforms that go into an exchange file, the current one
// ticked to begin with.
#pragma once

#include "wavenotes.h"

#include <QDialog>

#include <array>
#include <vector>

class QCheckBox;

namespace lumetra {

class CWaveExportDlg : public QDialog {
    Q_OBJECT
public:
    CWaveExportDlg(const WaveNotes& notes, int current, QWidget* parent = nullptr);

    std::vector<int> Selected() const;

private:
    std::array<QCheckBox*, kWaveCount> checks_{};
};

} // namespace lumetra
