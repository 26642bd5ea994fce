/*
 * Builds the serial-port settings dialog: five labelled combo boxes in rows 34 pixels apart, a
 * save button, and a device label below them. The constructor reads the stored port from the
 * COMPORT section and fills the port list with display names for COM1 to COM30. It fixes baud
 * rate, data bits, stop bits and parity to one disabled entry each. The captions are first set
 * from literals and then replaced by the language table's texts. Changing the selection refreshes
 * the device label, and saving writes only the port number.
 */
#include "comsettingdlg.h"

#include "languagetext.h"
#include "portmap.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

namespace lumetra {

namespace {

// Port n sits at list index n - 1, so a stored port 3 selects index 2.
constexpr int kPortCount = 30;

QString Tr(const char* key)
{
    return QString::fromStdString(LanguageTable::Instance().Text(key));
}

// The label sits 3 pixels below the combo box of the same row so the two line up. Its object name
// is the control number.
QLabel* Label(QWidget* parent, int id, const QString& text, int y)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::number(id));
    label->setGeometry(20, y + 3, 110, 20);
    return label;
}

QComboBox* List(QWidget* parent, int id, int y)
{
    auto* list = new QComboBox(parent);
    list->setObjectName(QString::number(id));
    list->setGeometry(140, y, 120, 24);
    return list;
}

// A list that offers the one value the line uses.
void FixedEntry(QComboBox* list, const QString& value)
{
    list->addItem(value);
    list->setCurrentIndex(0);
    list->setEnabled(false);
}

} // namespace

CComSettingDlg::CComSettingDlg(const CPortMap& ports, QWidget* parent) : QDialog(parent), ports_(ports)
{
    setObjectName(QStringLiteral("146"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("串口设置"));

    auto* comNumber = Label(this, 1178, QStringLiteral("串口号:"), 20);
    portList_ = List(this, 1138, 20);
    auto* baudRate = Label(this, 1179, QStringLiteral("波特率:"), 54);
    baudRateList_ = List(this, 1001, 54);
    auto* stopBits = Label(this, 1180, QStringLiteral("停止位:"), 88);
    stopBitsList_ = List(this, 1002, 88);
    auto* parity = Label(this, 1181, QStringLiteral("奇偶校验:"), 122);
    parityList_ = List(this, 1003, 122);
    auto* dataBits = Label(this, 1182, QStringLiteral("数据位:"), 156);
    dataBitsList_ = List(this, 1004, 156);
    auto* save = new QPushButton(QStringLiteral("保存"), this);
    save->setObjectName(QStringLiteral("1005"));
    save->setGeometry(140, 196, 120, 30);
    save->setAutoDefault(false);
    connect(save, &QPushButton::clicked, this, &CComSettingDlg::OnSave);
    device_ = new QLabel(this);
    device_->setObjectName(QStringLiteral("device"));
    device_->setWordWrap(true);
    device_->setGeometry(20, 236, 250, 60);
    setFixedSize(290, 306);

    int port = 0;
    settings_.ReadValue("COMPORT", "Port", port);
    for (int n = 1; n <= kPortCount; ++n)
        portList_->addItem(QString::fromStdString(CPortMap::DisplayName(n)));
    // A stored 0, or anything above kPortCount such as 31, gives index -1. Nothing is then
    // selected, and ShowDevice clears the device label.
    portList_->setCurrentIndex(port >= 1 && port <= kPortCount ? port - 1 : -1);

    FixedEntry(baudRateList_, QStringLiteral("9600"));
    FixedEntry(dataBitsList_, QStringLiteral("8"));
    FixedEntry(stopBitsList_, QStringLiteral("1"));
    FixedEntry(parityList_, QStringLiteral("None"));

    setWindowTitle(Tr("DLG_TITLE_COMSETTINGS"));
    comNumber->setText(Tr("IDC_STATIC_COMNUM"));
    baudRate->setText(Tr("IDC_STATIC_COMBAUDRATE"));
    stopBits->setText(Tr("IDC_STATIC_COMSTOPBITS"));
    parity->setText(Tr("IDC_STATIC_COMPARITY"));
    dataBits->setText(Tr("IDC_STATIC_COMBYTESIZE"));
    save->setText(Tr("IDC_BUTTON_COMSAVE"));
    // The signal is connected only after the index has been set, so the constructor's own
    // selection does not trigger it. The one explicit call then fills the label.
    connect(portList_, &QComboBox::currentIndexChanged, this, &CComSettingDlg::ShowDevice);
    ShowDevice();
}

void CComSettingDlg::ShowDevice()
{
    // Index -1, meaning no selection, gives port 0.
    const int port = portList_->currentIndex() + 1;
    if (port < 1) {
        device_->clear();
        return;
    }
    // The language text is filled with the port's display name and the device path that ports_
    // gives for that number.
    device_->setText(QString::fromStdString(FillText(LanguageTable::Instance().Text("DLG_TEXT_COM_47"),
                                                     {CPortMap::DisplayName(port), ports_.DevicePath(port)})));
}

// Writes the selection and leaves the dialog open.
void CComSettingDlg::OnSave()
{
    // No selection is stored as 0, which the next start refuses with its message.
    settings_.WriteValue("COMPORT", "Port", portList_->currentIndex() + 1);
}

} // namespace lumetra
