// The waveform notes (dialog 141): one edit per waveform number in three
// groups; saving keeps the dialog open. The notes table and its file are
// core's (wavenotes.h).
#pragma once

#include "messages.h"
#include "wavenotes.h"

#include <QDialog>

#include <array>
#include <filesystem>

class QLineEdit;

namespace lumetra {

class CWaveTipSettingsDlg : public QDialog {
    Q_OBJECT
public:
    CWaveTipSettingsDlg(WaveNotes& notes, const std::filesystem::path& programFolder, MessageSink& messages,
                        QWidget* parent = nullptr);

    // The edit of waveform n's note.
    static int EditId(int wave);

private:
    void OnSave();

    WaveNotes& notes_;
    std::filesystem::path folder_;
    MessageSink& messages_;
    std::array<QLineEdit*, kWaveCount> edits_{};
};

} // namespace lumetra
