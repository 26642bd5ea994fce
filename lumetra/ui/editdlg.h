// The peak-power limits of the 32 waveforms: an enable box, a lower and an
// upper limit per waveform, edited in the main window's own table and
// written to "system.ini" on save.
#pragma once

#include "messages.h"
#include "powertables.h"

#include <QDialog>

class QCheckBox;
class QLineEdit;

namespace lumetra {

class CEditDlg : public QDialog {
    Q_OBJECT
public:
    CEditDlg(PowerLimitTable& table, MessageSink& messages, QWidget* parent = nullptr);

    // Control numbers of waveform n's enable box, lower and upper edit.
    static int CheckId(int wave);
    static int LowerId(int wave);
    static int UpperId(int wave);

private:
    void OnSave();

    PowerLimitTable& table_;
    MessageSink& messages_;
    QCheckBox* checks_[32] = {};
    QLineEdit* lower_[32] = {};
    QLineEdit* upper_[32] = {};
};

} // namespace lumetra
