// The serial port of the waveform card: shows the fixed line settings and
// stores the chosen port number in "system.ini" for the next start. It opens
// and closes no port itself.
#pragma once

#include "portmap.h"
#include "readwriteoperate.h"

#include <QDialog>

class QComboBox;
class QLabel;

namespace lumetra {

class CComSettingDlg : public QDialog {
    Q_OBJECT
public:
    // `ports` tells which device each COMn is.
    explicit CComSettingDlg(const CPortMap& ports = CPortMap(), QWidget* parent = nullptr);

private:
    void OnSave();
    void ShowDevice();

    CPortMap ports_;
    QLabel* device_ = nullptr; // which device, and when a new port counts

    QComboBox* portList_ = nullptr;     // 1138
    QComboBox* stopBitsList_ = nullptr; // 1002
    QComboBox* parityList_ = nullptr;   // 1003
    QComboBox* dataBitsList_ = nullptr; // 1004
    QComboBox* baudRateList_ = nullptr; // 1001
    CReadWriteOperate settings_;
};

} // namespace lumetra
