// The About box of the main window.
#pragma once

#include <QDialog>

namespace lumetra {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

// The program's icon, drawn rather than loaded so it needs no file.
QIcon LumetraIcon();

} // namespace lumetra
