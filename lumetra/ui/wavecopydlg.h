// "复制波形": which waveform is copied to which, each shown with its note.
#pragma once

#include "wavenotes.h"

#include <QDialog>

class QComboBox;

namespace lumetra {

class CWaveCopyDlg : public QDialog {
    Q_OBJECT
public:
    CWaveCopyDlg(const WaveNotes& notes, int current, QWidget* parent = nullptr);

    int From() const;
    int To() const;
};

} // namespace lumetra
