// The power mapping table: ten pairs of a commanded and a measured power and
// the switch that enables the mapping, saved to "VQ.xml".
#pragma once

#include "messages.h"
#include "powertables.h"

#include <QDialog>

#include <array>
#include <filesystem>
#include <functional>

class QCheckBox;
class QLineEdit;

namespace lumetra {

class CPowerCurDlg : public QDialog {
    Q_OBJECT
public:
    // Told the table before and after each save that reached the file.
    using SavedHook = std::function<void(const PowerMapTable& before, const PowerMapTable& after)>;

    // `editable` false shows the table read-only: the edits cannot be typed
    // into, the switch and "保存" are greyed.
    CPowerCurDlg(PowerMapTable& table, std::filesystem::path programFolder, MessageSink& messages,
                 QWidget* parent = nullptr, bool editable = true, SavedHook saved = {});

    // Control numbers of pair i's set and measured power.
    static int SetPowerId(int pair);
    static int MeasuredPowerId(int pair);

    // Shown when an edit does not hold a number; nothing is saved then.
    static constexpr const char* kNotANumber = "请输入一个数字。";

private:
    // Saves the table; an enabled table with set powers that do not rise from
    // 0 W or a pair measured at 0 W or less is refused with a message naming
    // the pair, and nothing is saved.
    void OnSave();
    // Controls into the members; false (after the message) at the first
    // edit that does not hold a number.
    bool PullControls();

    PowerMapTable& table_;
    std::filesystem::path folder_;
    MessageSink& messages_;
    std::array<double, 10> set_{};
    std::array<double, 10> measured_{};
    std::array<QLineEdit*, 10> setEdits_{};
    std::array<QLineEdit*, 10> measuredEdits_{};
    QCheckBox* enable_ = nullptr;
    bool editable_ = true;
    SavedHook saved_;
};

} // namespace lumetra
