// The wobble head program editor (dialog 144): the four programs of
// "system.ini" "Mode0" … "Mode3", their download to the head, and the
// head's internal test run. The rules, texts and frames are core's
// (wobbleprogram.h); the dialog binds them to its controls and uses the main
// window's card link.
#pragma once

#include "messages.h"
#include "readwriteoperate.h"
#include "wobbleprogram.h"

#include <QDialog>

#include <string>
#include <string_view>

class QButtonGroup;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace lumetra {

class CardLink;

class ProgramEdit : public QDialog {
    Q_OBJECT
public:
    // Reads program 0 and the focal length and asks the head for its status.
    ProgramEdit(CardLink& link, MessageSink& messages, const QString& title, QWidget* parent = nullptr);

    const WobbleHeadControl& Control() const { return control_; }

private:
    void OnProgramChanged(int index);
    void OnSave();
    void OnSetMode();
    void OnStartStop();
    // Corrects an edit's text with `filter`; the scales also tell the
    // operator what they removed.
    void FilterEdit(QLineEdit* edit, std::string (*filter)(std::string_view), bool tell);

    void ShowValues();
    void ShowRunning();
    // The numbers of the edits; the first that is not one is named to the
    // operator, and nothing is taken.
    bool TakeValues();
    int Selection() const;

    CardLink& link_;
    MessageSink& messages_;
    CReadWriteOperate ini_;
    WobbleProgramValues values_;
    WobbleHeadControl control_;
    int focalLength_ = 0;
    bool showing_ = false;

    QComboBox* program_ = nullptr;    // 1000
    QButtonGroup* type_ = nullptr;    // 1045 … 1049
    QLineEdit* amplitude_ = nullptr;  // 1033
    QLineEdit* frequency_ = nullptr;  // 1042
    QLineEdit* xScale_ = nullptr;     // 1019
    QLineEdit* yScale_ = nullptr;     // 1022
    QButtonGroup* mode_ = nullptr;    // 1051, 1052
    QPushButton* startStop_ = nullptr; // 1010
};

} // namespace lumetra
