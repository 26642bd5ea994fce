// The system settings (dialog 145): maximum power, power scale "K", the
// wobble head's link and focal length, the language and the automatic
// log-off. What OK writes and
// in which order is core's (systemsettings.h).
#pragma once

#include "messages.h"
#include "systemsettings.h"

#include <QDialog>

class QComboBox;
class QLineEdit;
class QRadioButton;

namespace lumetra {

class SystemSettings : public QDialog {
    Q_OBJECT
public:
    SystemSettings(const SystemSettingsValues& values, SystemSettingsHooks hooks, MessageSink& messages,
                   QWidget* parent = nullptr);

private:
    void OnOk();

    SystemSettingsHooks hooks_;
    MessageSink& messages_;
    CReadWriteOperate ini_;
    QLineEdit* k_ = nullptr;        // 1033
    QLineEdit* focus_ = nullptr;    // 1034
    QLineEdit* maxPower_ = nullptr; // 1040
    QRadioButton* no_ = nullptr;    // 1045
    QRadioButton* yes_ = nullptr;   // 1046
    QComboBox* language_ = nullptr; // 1187
    QLineEdit* autoLogoff_ = nullptr; // 1200, minutes (label 1201)
};

} // namespace lumetra
