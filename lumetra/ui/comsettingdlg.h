// The serial port of the waveform card: shows the fixed line settings and
// stores the chosen port number in "system.ini" for the next start. It opens
// and closes no port itself.
#pragma once

#include "readwriteoperate.h"

#include <QDialog>

class QComboBox;

namespace lumetra {

class CComSettingDlg : public QDialog {
    Q_OBJECT
public:
    explicit CComSettingDlg(QWidget* parent = nullptr);

private:
    void OnSave();

    QComboBox* portList_ = nullptr;     // 1138
    QComboBox* stopBitsList_ = nullptr; // 1002
    QComboBox* parityList_ = nullptr;   // 1003
    QComboBox* dataBitsList_ = nullptr; // 1004
    QComboBox* baudRateList_ = nullptr; // 1001
    CReadWriteOperate settings_;
};

} // namespace lumetra
