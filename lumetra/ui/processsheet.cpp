/*
 * Writes a one-wave process sheet as an A4 PDF. It draws a title, a block of mode and power
 * details, the preview as the window draws it, and a command table that continues across pages.
 * The PDF is built in a memory buffer, and the bytes go to WriteFileAtomically only after the
 * painter has finished. It returns false for a missing wave, a painter that cannot start, or a
 * failed write.
 */
#include "processsheet.h"

#include "atomicfile.h"
#include "exchangetexts.h"
#include "fieldexchange.h"
#include "previewpainter.h"

#include <QBuffer>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

namespace lumetra {

namespace {

// The page in units of 1/800 of its width, so the layout is the same at
// any resolution; fonts are sized in the same units.
constexpr double kPageWidth = 800;
// With a page width of 800 and margins of 40, the usable width is 720.
constexpr double kMargin = 40;
constexpr double kLine = 18;

// The pixel size is in page units, because the painter is scaled before any text is drawn.
QFont Font(int size, bool bold = false)
{
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(size);
    font.setBold(bold);
    return font;
}

// Removes the '&' keyboard markers from control labels. For example, "&Menu" becomes "Menu".
QString Label(const char* key)
{
    QString text = KeyText(key);
    text.remove(QLatin1Char('&'));
    return text;
}

} // namespace

bool WriteProcessSheet(const std::filesystem::path& file, const ProcessSheet& sheet)
{
    // Without a wave, nothing is rendered or written.
    if (sheet.wave == nullptr)
        return false;
    QBuffer bytes;
    bytes.open(QIODevice::WriteOnly);
    {
        QPdfWriter pdf(&bytes);
        pdf.setPageSize(QPageSize(QPageSize::A4));
        pdf.setResolution(300);
        pdf.setCreator(QStringLiteral("Lumetra"));
        const QString title = ExchangeText(590, "工艺单：波形 %1").arg(sheet.number);
        pdf.setTitle(title);
        QPainter painter(&pdf);
        // Returning here drops the buffer; no file is written.
        if (!painter.isActive())
            return false;
        // Everything is drawn in 1/800-of-width units. For example, a device 2400 wide gives scale
        // 3, and a device height of 3300 then gives pageHeight 1100.
        const double scale = pdf.width() / kPageWidth;
        const double pageHeight = pdf.height() / scale;
        painter.scale(scale, scale);
        const double width = kPageWidth - 2 * kMargin;

        double y = kMargin;
        painter.setFont(Font(22, true));
        painter.drawText(QRectF(kMargin, y, width, 30), Qt::AlignLeft | Qt::AlignVCenter, title);
        y += 40;

        const WaveProgram& w = *sheet.wave;
        // Only iCWorQCW == 1 counts as QCW; any other value is printed as CW.
        const bool qcw = w.iCWorQCW == 1;
        QString mode = qcw ? QStringLiteral("QCW   %1 %2").arg(Label("IDC_STATIC_QCWFREQ"), FormatDoubleField(w.dForeQunecy))
                           : QStringLiteral("CW");
        // The CW cycle and duty are printed only when iEnableCwFreq is 1.
        if (!qcw && w.iEnableCwFreq == 1)
            mode += QStringLiteral("   %1 %2   %3 %4")
                        .arg(Label("IDC_STATIC_CWFREQ"), FormatDoubleField(w.dCwCycle), Label("IDC_STATIC_CWZKB"),
                             FormatDoubleField(w.dCwDuty));
        // The three timing values are printed only for QCW with iPulseorLevel 3.
        if (qcw && w.iPulseorLevel == 3)
            mode += QStringLiteral("   %1: %2 / %3 / %4 ms")
                        .arg(Label("IDC_STATIC_QCWJJJC"), FormatDoubleField(w.dUpTime), FormatDoubleField(w.dStableTime),
                             FormatDoubleField(w.dDownTime));
        // Energy goes through PreviewNumberText with 2 decimals, which also takes the
        // energyComputable flag.
        const std::pair<QString, QString> info[] = {
            {ExchangeText(591, "备注"), sheet.note},
            {ExchangeText(592, "日期"), sheet.date},
            {ExchangeText(593, "用户"), sheet.user},
            {Label("IDC_STATIC_SETMODE"), mode},
            {Label("IDC_STATIC_MAXPOWER"), FormatDoubleField(sheet.maxPower) + QStringLiteral(" W")},
            {Label("IDC_STATIC_OUTPOWER"),
             QString::fromStdString(PreviewNumberText(sheet.numbers.energyJ, sheet.numbers.energyComputable, 2)) +
                 QStringLiteral(" J")},
        };
        painter.setFont(Font(12));
        for (const auto& [name, value] : info) {
            painter.setFont(Font(12, true));
            painter.drawText(QRectF(kMargin, y, 150, kLine), Qt::AlignLeft | Qt::AlignVCenter, name);
            painter.setFont(Font(12));
            painter.drawText(QRectF(kMargin + 150, y, width - 150, kLine), Qt::AlignLeft | Qt::AlignVCenter, value);
            y += kLine;
        }
        y += 12;

        // The preview as the window draws it.
        const QFont previewFont = Font(11);
        // The layout uses the box's 720 × 300 size and the metrics of the font it will be painted
        // with, so labels fit as they do in the window.
        const PreviewDrawing drawing =
            LayoutPreview(w, static_cast<int>(width), 300, PreviewMetrics(previewFont));
        painter.save();
        // PaintPreview expects the origin at the box's top-left corner; restore then undoes the
        // shift and the font.
        painter.translate(kMargin, y);
        painter.setFont(previewFont);
        PaintPreview(painter, drawing);
        painter.restore();
        // 300 for the preview box plus a 24-unit gap before the heading.
        y += 300 + 24;

        painter.setFont(Font(14, true));
        painter.drawText(QRectF(kMargin, y, width, 22), Qt::AlignLeft | Qt::AlignVCenter, ExchangeText(594, "命令列表"));
        y += 26;
        // The columns add up to 650, which fits inside the 720-unit usable width.
        const double columns[4] = {60, 150, 220, 220};
        const QString headers[4] = {Label("LIST_NUMBER"), Label("LIST_COMMAND"), Label("LIST_PARAM1"),
                                    Label("LIST_PARAM2")};
        // drawRow captures y by reference and moves it down 20 units per row, so every caller
        // shares one cursor.
        auto drawRow = [&](const QString (&cells)[4], bool bold) {
            painter.setFont(Font(12, bold));
            double x = kMargin;
            for (int c = 0; c < 4; ++c) {
                const QRectF cell(x, y, columns[c], kLine + 2);
                painter.drawRect(cell);
                painter.drawText(cell.adjusted(4, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter, cells[c]);
                x += columns[c];
            }
            y += kLine + 2;
        };
        drawRow(headers, true);
        for (int r = 0; r < w.RowCount(); ++r) {
            // A row that would cross the bottom margin starts a new page, headed again by the
            // column titles. For example, with pageHeight 1100 the limit is 1060, so a row at y =
            // 1045 (ending at 1065) moves to the next page.
            if (y + kLine + 2 > pageHeight - kMargin) {
                pdf.newPage();
                y = kMargin;
                drawRow(headers, true);
            }
            const RowCells cells = FormatRow(w.rows[static_cast<size_t>(r)]);
            const QString row[4] = {QString::fromStdString(cells[0]), QString::fromStdString(cells[1]),
                                    QString::fromStdString(cells[2]), QString::fromStdString(cells[3])};
            drawRow(row, false);
        }
        // The painter is ended while the writer still exists, so the PDF is complete in the
        // buffer.
        painter.end();
    }
    const QByteArray& data = bytes.data();
    return WriteFileAtomically(file, std::string_view(data.constData(), static_cast<size_t>(data.size())));
}

} // namespace lumetra
