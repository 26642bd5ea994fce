// The import's question: each waveform of the file beside what the station
// holds under its number, a changed line marked, before anything is written.
#pragma once

#include "waveexchange.h"

#include <QDialog>

#include <vector>

class QTableWidget;

namespace lumetra {

class CWaveImportDlg : public QDialog {
    Q_OBJECT
public:
    // `current[i]` is what the station holds under `imported[i].number`.
    CWaveImportDlg(const std::vector<WaveEntry>& current, const std::vector<WaveEntry>& imported,
                   QWidget* parent = nullptr);

    QTableWidget* Table() const { return table_; }

private:
    QTableWidget* table_ = nullptr;
};

// The lines the dialog shows for one waveform: name, current, imported.
struct CompareLine {
    QString name;
    QString current;
    QString imported;
    bool Changed() const { return current != imported; }
};
std::vector<CompareLine> CompareEntries(const WaveEntry& current, const WaveEntry& imported);

} // namespace lumetra
