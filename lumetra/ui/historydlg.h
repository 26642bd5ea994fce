// "生产记录": the production record for everyone who may open system
// settings, read-only. The events of a filter (time range, kind, waveform,
// user) in a table that reads its rows as they scroll into view, the peak
// power of a waveform's emissions over time with its peak-power limits, two
// revisions of a waveform side by side with the changed cells marked, and
// the filtered rows exported as CSV. New events appear while it is open.
// Controls carry their numbers as object names ("3101").
#pragma once

#include "messages.h"
#include "powertables.h"
#include "productionrecord.h"
#include "recordquery.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableView;
class QTableWidget;
class QTimer;

namespace lumetra {

// The events of the pager as table rows.
class RecordTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit RecordTableModel(sql::Database& db, QObject* parent = nullptr);
    void SetFilter(const RecordFilter& filter);
    // Counts again; true when the number of rows changed.
    bool Refresh();
    const RecordEvent* Event(int row);
    RecordPager& Pager() { return pager_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    mutable RecordPager pager_;
};

// Peaks of one waveform's emissions over time, with its limits.
class CRecordPlot : public QWidget {
    Q_OBJECT
public:
    explicit CRecordPlot(QWidget* parent = nullptr);
    struct Data {
        std::vector<RecordReader::PeakPoint> peaks;
        std::vector<std::int64_t> countedOnly; // times of emissions without a peak
        bool limitEnabled = false;
        int lower = 0;
        int upper = 0;
        std::int64_t from = 0; // local ms
        std::int64_t to = 0;
    };
    void SetData(Data data);
    void SetNote(const QString& note);
    const Data& Shown() const { return data_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Data data_;
    QString note_;
};

class CHistoryDlg : public QDialog {
    Q_OBJECT
public:
    // `record` is the window's own; `limits` the peak-power limits drawn.
    CHistoryDlg(ProductionRecord& record, const PowerLimitTable& limits, MessageSink& messages,
                QWidget* parent = nullptr);
    ~CHistoryDlg() override;

    // Where the export goes; the default asks with a file dialog. An empty
    // path cancels.
    void SetExportPathChooser(std::function<QString()> chooser) { chooseExportPath_ = std::move(chooser); }

    // The filter's fields read and applied; false (said) when one is not a
    // valid value.
    bool ApplyFilter();
    // New events since the last look: rows, plot and choosers follow.
    void Refresh();
    // Fills revision choosers B and A with the two newest of the waveform.
    void ShowRevisions(int wave);
    void Compare();
    void Export();

    QWidget* Control(int id) const;
    RecordTableModel& Model() { return *model_; }
    const RecordFilter& Filter() const { return filter_; }

private:
    void BuildControls();
    void UpdatePlot();
    void UpdateStatus();
    std::optional<std::int64_t> ReadTime(QLineEdit* edit, const QString& label, bool end, bool& ok);

    ProductionRecord& record_;
    const PowerLimitTable& limits_;
    MessageSink& messages_;
    RecordFilter filter_;
    RecordTableModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    QLabel* status_ = nullptr;
    CRecordPlot* plot_ = nullptr;
    QTableWidget* comparison_ = nullptr;
    QTimer* refresh_ = nullptr;
    std::int64_t lastSeq_ = 0;
    std::function<QString()> chooseExportPath_;
};

// The kind, outcome and emission texts of the window in its language.
QString KindText(RecordKind kind);
QString OutcomeDisplayText(const RecordEvent& e);

} // namespace lumetra
