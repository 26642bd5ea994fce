/*
 * Asks which of the waveforms is copied onto which, with two lists that each show every waveform's
 * number and note. Both lists are built by WaveChooser in order 0 to kWaveCount - 1, so a list's
 * current index is the waveform number that From and To return. The target starts one after the
 * source and wraps, so for the last waveform it starts at 0.
 */
#include "wavecopydlg.h"

#include "exchangetexts.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPushButton>

namespace lumetra {

namespace {

QComboBox* WaveChooser(const WaveNotes& notes, int selected, const QString& name, QWidget* parent)
{
    auto* chooser = new QComboBox(parent);
    chooser->setObjectName(name);
    for (int n = 0; n < kWaveCount; ++n) {
        const QString note = QString::fromStdString(notes.note[static_cast<size_t>(n)]);
        // A note that is only the number says nothing more.
        chooser->addItem(note == QString::number(n) ? QString::number(n) : QStringLiteral("%1  %2").arg(n).arg(note), n);
    }
    chooser->setCurrentIndex(selected);
    return chooser;
}

} // namespace

CWaveCopyDlg::CWaveCopyDlg(const WaveNotes& notes, int current, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("waveCopy"));
    setWindowTitle(ExchangeText(581, "复制波形"));
    auto* layout = new QFormLayout(this);
    layout->addRow(ExchangeText(582, "从波形"), WaveChooser(notes, current, QStringLiteral("from"), this));
    layout->addRow(ExchangeText(583, "复制到波形"),
                   WaveChooser(notes, (current + 1) % kWaveCount, QStringLiteral("to"), this));
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* copy = buttons->addButton(ExchangeText(584, "复制"), QDialogButtonBox::AcceptRole);
    copy->setObjectName(QStringLiteral("copy"));
    QPushButton* cancel = buttons->addButton(ExchangeText(573, "取消"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addRow(buttons);
}

int CWaveCopyDlg::From() const
{
    // The lists are found by object name instead of being kept as members, so these work only
    // while the names stay "from" and "to".
    return findChild<QComboBox*>(QStringLiteral("from"))->currentIndex();
}

int CWaveCopyDlg::To() const
{
    return findChild<QComboBox*>(QStringLiteral("to"))->currentIndex();
}

} // namespace lumetra
