/*
 * Shows the production record. RecordTableModel pages events from the record's database through a
 * filtered pager, and CRecordPlot draws one waveform's peak powers against time with its power
 * limits. CHistoryDlg joins them with filter controls, three tabs and a status line, and finds its
 * controls again by numeric object name. ApplyFilter must accept every field before filter_
 * changes; the model, status and plot then follow it. A one-second timer checks the record's last
 * sequence number and, when it moves, refreshes the table, status, plot and revision choosers;
 * Export writes the events matching filter_ to CSV, and Compare shows two revisions of one
 * waveform side by side.
 */
#include "historydlg.h"

#include "languagetext.h"
#include "numtext.h"
#include "revision.h"

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace lumetra {

namespace {

QString Tr(std::string_view key)
{
    return QString::fromStdString(LanguageTable::Instance().Text(key));
}

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string Std(const QString& text)
{
    return text.toStdString();
}

// The order here fixes the order of kColumnKeys and kColumnWidths, and kColumns is the model's
// column count.
enum Column {
    kSeq,
    kTime,
    kKind,
    kStation,
    kUser,
    kWave,
    kRevision,
    kOutcome,
    kPeak,
    kDuration,
    kLaserPeak,
    kDetails,
    kColumns
};

constexpr const char* kColumnKeys[kColumns] = {
    "DLG_TEXT_COM_322", "DLG_TEXT_COM_323", "DLG_TEXT_COM_313", "DLG_TEXT_COM_324",
    "DLG_TEXT_COM_315", "DLG_TEXT_COM_314", "DLG_TEXT_COM_325", "DLG_TEXT_COM_326",
    "DLG_TEXT_COM_327", "DLG_TEXT_COM_328", "DLG_TEXT_COM_329", "DLG_TEXT_COM_330"};
constexpr int kColumnWidths[kColumns] = {60, 170, 80, 80, 110, 75, 70, 110, 110, 100, 110, 240};

// The refresh looks for new events this often.
constexpr int kRefreshMs = 1000;
// Points drawn at most; the newest of the range.
constexpr int kPlotPoints = 5000;

// Builds the detail cell for each event kind. Login events and any kind not listed give an empty
// string.
QString Details(const RecordEvent& e)
{
    switch (e.kind) {
    case RecordKind::Download: {
        // For a download the cell holds the first 16 characters of the record hash, then the card
        // version, then the stage in parentheses unless the outcome is activated. trimmed() drops
        // the leading spaces when the hash is empty: card version "v2" alone gives "  v2", which
        // is shown as "v2".
        QString d = e.recordSha256.empty() ? QString() : QStringLiteral("SHA-256 ") + Q(e.recordSha256.substr(0, 16));
        if (!e.cardVersion.empty())
            d += QStringLiteral("  ") + Q(e.cardVersion);
        if (e.outcome != outcome::kActivated && !e.stage.empty())
            d += QStringLiteral("  (") + Q(e.stage) + QStringLiteral(")");
        return d.trimmed();
    }
    case RecordKind::Settings:
        return Q(e.subject) + QStringLiteral(": ") + Q(e.oldValue) + QStringLiteral(" → ") + Q(e.newValue);
    case RecordKind::Emission:
        return e.source ? Q(std::string(SourceName(*e.source))) : QString();
    case RecordKind::Save:
        return Q(e.revisionSha256.substr(0, 16));
    case RecordKind::Login:
        break;
    }
    return {};
}

// An absent value gives an empty cell rather than 0. A present value is formatted with two
// decimals.
QString Number(const std::optional<double>& v)
{
    return v ? Q(FormatFixed(*v, 2)) : QString();
}

} // namespace

QString KindText(RecordKind kind)
{
    switch (kind) {
    case RecordKind::Save:
        return Tr("DLG_TEXT_COM_331");
    case RecordKind::Download:
        return Tr("DLG_TEXT_COM_332");
    case RecordKind::Emission:
        return Tr("DLG_TEXT_COM_333");
    case RecordKind::Login:
        return Tr("DLG_TEXT_COM_334");
    case RecordKind::Settings:
        return Tr("DLG_TEXT_COM_335");
    }
    return {};
}

// The string from OutcomeText is looked up in a fixed table of language keys. An outcome not in
// the table is shown as the raw string.
QString OutcomeDisplayText(const RecordEvent& e)
{
    static const std::pair<std::string_view, const char*> kTexts[] = {
        {outcome::kSaved, "DLG_TEXT_COM_350"},        {outcome::kActivated, "DLG_TEXT_COM_351"},
        {outcome::kNotActivated, "DLG_TEXT_COM_352"}, {outcome::kEchoDiffers, "DLG_TEXT_COM_353"},
        {outcome::kWriteFailed, "DLG_TEXT_COM_354"},  {outcome::kNoCard, "DLG_TEXT_COM_355"},
        {outcome::kOldCard, "DLG_TEXT_COM_356"},      {outcome::kEmitting, "DLG_TEXT_COM_357"},
        {outcome::kNotEncoded, "DLG_TEXT_COM_358"},   {outcome::kLoggedIn, "DLG_TEXT_COM_359"},
        {outcome::kLoggedOff, "DLG_TEXT_COM_360"},    {outcome::kLoginFailed, "DLG_TEXT_COM_361"},
        {outcome::kChanged, "DLG_TEXT_COM_362"},      {outcome::kSampled, "DLG_TEXT_COM_337"},
        {outcome::kCounted, "DLG_TEXT_COM_336"},
    };
    const std::string text = OutcomeText(e);
    for (const auto& [name, key] : kTexts)
        if (name == text)
            return Tr(key);
    return Q(text);
}

// ---- the table ------------------------------------------------------------

RecordTableModel::RecordTableModel(sql::Database& db, QObject* parent) : QAbstractTableModel(parent), pager_(db) {}

void RecordTableModel::SetFilter(const RecordFilter& filter)
{
    // A whole reset is used, since a new filter can change every row.
    beginResetModel();
    pager_.SetFilter(filter);
    endResetModel();
}

// Reloads the pager and reports whether its row count changed. The model is reset either way, so
// views re-read every visible row.
bool RecordTableModel::Refresh()
{
    const std::int64_t before = pager_.Size();
    beginResetModel();
    pager_.Refresh();
    endResetModel();
    return pager_.Size() != before;
}

const RecordEvent* RecordTableModel::Event(int row)
{
    return pager_.At(row);
}

int RecordTableModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    // The pager's size is 64-bit but Qt rows are int, so the count is clamped to INT_MAX. A valid
    // parent gets 0 rows because the table is flat.
    return static_cast<int>(std::min<std::int64_t>(pager_.Size(), std::numeric_limits<int>::max()));
}

int RecordTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumns;
}

QVariant RecordTableModel::data(const QModelIndex& index, int role) const
{
    // Only the display and tooltip roles are served. A row the pager cannot supply gives an empty
    // value.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    const RecordEvent* e = pager_.At(index.row());
    if (e == nullptr)
        return {};
    switch (index.column()) {
    case kSeq:
        return QString::number(e->seq);
    case kTime:
        return Q(IsoTime(e->time));
    case kKind:
        return KindText(e->kind);
    case kStation:
        return Q(e->station);
    case kUser:
        return Q(e->user);
    case kWave:
        return e->wave ? QString::number(*e->wave) : QString();
    case kRevision:
        return e->revision ? QString::number(*e->revision) : QString();
    case kOutcome:
        return OutcomeDisplayText(*e);
    case kPeak:
        return Number(e->peakW);
    case kDuration:
        return Number(e->durationMs);
    case kLaserPeak:
        return Number(e->laserPeakW);
    case kDetails:
        // For downloads the tooltip holds the full record hash, while the display shows the
        // 16-character prefix from Details.
        return role == Qt::ToolTipRole && e->kind == RecordKind::Download ? Q(e->recordSha256) : Details(*e);
    default:
        return {};
    }
}

QVariant RecordTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only horizontal display headers are translated. Vertical headers are hidden by the dialog.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumns)
        return {};
    return Tr(kColumnKeys[section]);
}

// ---- the plot -------------------------------------------------------------

CRecordPlot::CRecordPlot(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(400, 250);
    setAutoFillBackground(true);
}

void CRecordPlot::SetData(Data shown)
{
    data_ = std::move(shown);
    update();
}

void CRecordPlot::SetNote(const QString& note)
{
    note_ = note;
    update();
}

// Draws the axes inside fixed margins, then the power grid, the limit lines, the counted-only
// ticks, the sampled points and a legend. The plot area never shrinks below 10 by 10 pixels.
void CRecordPlot::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QFontMetrics fm = p.fontMetrics();
    const int left = 60, right = 20, top = 30, bottom = 40;
    const QRect area(left, top, std::max(10, width() - left - right), std::max(10, height() - top - bottom));
    p.setPen(Qt::black);
    p.drawText(QRect(left, 4, width() - left - right, top - 6), Qt::AlignLeft | Qt::AlignVCenter, note_);
    p.drawLine(area.bottomLeft(), area.bottomRight());
    p.drawLine(area.bottomLeft(), area.topLeft());

    // The vertical scale covers every peak and laser peak, plus both limits when they are on, then
    // adds 10 percent. Peaks up to 200 W with an upper limit of 250 W give yMax = 275. With
    // nothing above 0 the scale is 100 W.
    double yMax = 0;
    for (const auto& point : data_.peaks) {
        yMax = std::max(yMax, point.peakW);
        if (point.laserPeakW)
            yMax = std::max(yMax, *point.laserPeakW);
    }
    if (data_.limitEnabled)
        yMax = std::max<double>(yMax, std::max(data_.lower, data_.upper));
    yMax = yMax <= 0 ? 100 : yMax * 1.1;
    std::int64_t t0 = data_.from, t1 = data_.to;
    // An empty or reversed time range is widened to 1000 so that x() never divides by zero. With
    // t0 = 0, t1 = 1000 and a 400-pixel area, t = 250 lands 100 pixels right of the left edge.
    if (t1 <= t0)
        t1 = t0 + 1000;
    auto x = [&](std::int64_t t) {
        return area.left() + static_cast<double>(t - t0) / static_cast<double>(t1 - t0) * area.width();
    };
    auto y = [&](double w) { return area.bottom() - w / yMax * area.height(); };

    // Power labels every fifth of the axis; the time range under it.
    for (int i = 0; i <= 5; ++i) {
        // Grid lines are drawn at fifths of yMax and labelled in whole watts: yMax = 275 gives 0,
        // 55, 110, 165, 220 and 275.
        const double w = yMax * i / 5;
        const int py = static_cast<int>(y(w));
        p.setPen(QColor(220, 220, 220));
        p.drawLine(area.left(), py, area.right(), py);
        p.setPen(Qt::black);
        p.drawText(QRect(0, py - fm.height() / 2, left - 6, fm.height()), Qt::AlignRight | Qt::AlignVCenter,
                   QString::number(static_cast<int>(std::lround(w))));
    }
    p.drawText(QRect(0, 4, left - 6, top - 6), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("W"));
    // Both ends of the range are printed under the axis, cut to the first 19 characters of
    // IsoTime's text.
    p.drawText(QRect(area.left(), area.bottom() + 4, area.width(), fm.height()), Qt::AlignLeft,
               Q(IsoTime(t0).substr(0, 19)));
    p.drawText(QRect(area.left(), area.bottom() + 4, area.width(), fm.height()), Qt::AlignRight,
               Q(IsoTime(t1).substr(0, 19)));

    if (data_.limitEnabled) {
        QPen limit(QColor(0, 140, 0), 1, Qt::DashLine);
        // Each limit becomes a dashed green line, labelled with its translated text filled in with
        // the value in watts.
        for (const auto& [watts, key] : {std::pair{data_.lower, "DLG_TEXT_COM_338"}, {data_.upper, "DLG_TEXT_COM_339"}}) {
            const int py = static_cast<int>(y(watts));
            p.setPen(limit);
            p.drawLine(area.left(), py, area.right(), py);
            p.drawText(area.left() + 4, py - 3, FillText(Std(Tr(key)), {FormatInt(watts)}).c_str());
        }
    }
    // Emissions that were counted but never sampled have no peak: a grey
    // mark on the time axis, never a point at 0 W.
    p.setPen(QPen(QColor(150, 150, 150), 1));
    for (std::int64_t t : data_.countedOnly) {
        const double px = x(t);
        p.drawLine(QPointF(px, area.bottom()), QPointF(px, area.bottom() - 6));
    }
    p.setPen(Qt::NoPen);
    // The laser peak is drawn first and smaller, so the card's red point stays on top where the
    // two coincide.
    for (const auto& point : data_.peaks) {
        if (point.laserPeakW) {
            p.setBrush(QColor(40, 90, 220));
            p.drawEllipse(QPointF(x(point.time), y(*point.laserPeakW)), 2.5, 2.5);
        }
        p.setBrush(QColor(220, 30, 30));
        p.drawEllipse(QPointF(x(point.time), y(point.peakW)), 3, 3);
    }
    // The legend.
    p.setBrush(QColor(220, 30, 30));
    // The legend sits one text line below the time labels: a red dot with its text, then a blue
    // dot placed after that text's width.
    const int ly = area.bottom() + 4 + fm.height();
    p.drawEllipse(QPointF(area.left() + 5, ly + fm.height() / 2.0), 3, 3);
    p.setPen(Qt::black);
    const QString card = Tr("DLG_TEXT_COM_366");
    p.drawText(area.left() + 12, ly + fm.ascent(), card);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 90, 220));
    const int lx = area.left() + 24 + fm.horizontalAdvance(card);
    p.drawEllipse(QPointF(lx + 5, ly + fm.height() / 2.0), 2.5, 2.5);
    p.setPen(Qt::black);
    p.drawText(lx + 12, ly + fm.ascent(), Tr("DLG_TEXT_COM_329"));
}

// ---- the window -----------------------------------------------------------

CHistoryDlg::CHistoryDlg(ProductionRecord& record, const PowerLimitTable& limits, MessageSink& messages,
                         QWidget* parent)
    : QDialog(parent), record_(record), limits_(limits), messages_(messages)
{
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(Tr("DLG_TEXT_COM_310"));
    BuildControls();
    // Export asks for its path through this member rather than opening the file dialog itself.
    chooseExportPath_ = [this] {
        return QFileDialog::getSaveFileName(this, Tr("DLG_TEXT_COM_318"), QStringLiteral("production-record.csv"),
                                            QStringLiteral("CSV (*.csv)"));
    };
    // The model starts with the default filter_. lastSeq_ is taken now so that the first timer
    // tick reloads only when an event has been added since.
    model_->SetFilter(filter_);
    lastSeq_ = RecordReader(record_.Db()).LastSeq();
    UpdateStatus();
    table_->scrollToBottom();
    // Waveform 0 matches the first item of the comparison chooser.
    ShowRevisions(0);
    refresh_ = new QTimer(this);
    refresh_->setInterval(kRefreshMs);
    connect(refresh_, &QTimer::timeout, this, &CHistoryDlg::Refresh);
    refresh_->start();
}

CHistoryDlg::~CHistoryDlg() = default;

// Controls are found again by the numeric object names that BuildControls gives them. Callers cast
// the result without a check, so each name must exist with the expected widget type.
QWidget* CHistoryDlg::Control(int id) const
{
    return findChild<QWidget*>(QString::number(id));
}

void CHistoryDlg::BuildControls()
{
    auto* layout = new QVBoxLayout(this);
    auto* filters = new QHBoxLayout;
    auto addEdit = [&](int id, const char* key, int width) {
        auto* label = new QLabel(Tr(key), this);
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::number(id));
        edit->setFixedWidth(width);
        edit->setClearButtonEnabled(true);
        label->setBuddy(edit);
        filters->addWidget(label);
        filters->addWidget(edit);
        return edit;
    };
    auto* from = addEdit(3101, "DLG_TEXT_COM_311", 150);
    from->setPlaceholderText(QStringLiteral("2026-12-01T08:00"));
    auto* to = addEdit(3102, "DLG_TEXT_COM_312", 150);
    to->setPlaceholderText(QStringLiteral("2026-12-01T18:00"));
    filters->addWidget(new QLabel(Tr("DLG_TEXT_COM_313"), this));
    auto* kind = new QComboBox(this);
    kind->setObjectName(QStringLiteral("3103"));
    kind->addItem(Tr("DLG_TEXT_COM_316"), 0);
    // Item data 0 means any kind. The values 1 to kRecordKindCount are cast to RecordKind, so the
    // enum's values must cover that range. ApplyFilter reads this data, not the index.
    for (int k = 1; k <= kRecordKindCount; ++k)
        kind->addItem(KindText(static_cast<RecordKind>(k)), k);
    filters->addWidget(kind);
    auto* wave = addEdit(3104, "DLG_TEXT_COM_314", 50);
    wave->setPlaceholderText(QStringLiteral("0 … 31"));
    filters->addWidget(new QLabel(Tr("DLG_TEXT_COM_315"), this));
    auto* user = new QComboBox(this);
    user->setObjectName(QStringLiteral("3105"));
    user->setMinimumWidth(120);
    // Index 0 is the entry for all users. ApplyFilter filters by user only when the index is above
    // 0.
    user->addItem(Tr("DLG_TEXT_COM_316"));
    for (const std::string& name : RecordReader(record_.Db()).Users())
        user->addItem(Q(name));
    filters->addWidget(user);
    auto* show = new QPushButton(Tr("DLG_TEXT_COM_317"), this);
    show->setObjectName(QStringLiteral("3106"));
    show->setAutoDefault(false);
    filters->addWidget(show);
    auto* exportButton = new QPushButton(Tr("DLG_TEXT_COM_318"), this);
    exportButton->setObjectName(QStringLiteral("3107"));
    exportButton->setAutoDefault(false);
    filters->addWidget(exportButton);
    filters->addStretch();
    layout->addLayout(filters);
    // Enter in a filter field applies it.
    for (QLineEdit* edit : {from, to, wave})
        connect(edit, &QLineEdit::returnPressed, this, [this] { ApplyFilter(); });
    connect(show, &QPushButton::clicked, this, [this] { ApplyFilter(); });
    connect(exportButton, &QPushButton::clicked, this, &CHistoryDlg::Export);

    auto* tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("3108"));
    layout->addWidget(tabs, 1);

    model_ = new RecordTableModel(record_.Db(), this);
    table_ = new QTableView(this);
    table_->setObjectName(QStringLiteral("3109"));
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setWordWrap(false);
    // Fixed sizes: nothing may measure every row of a large record.
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    for (int c = 0; c < kColumns; ++c)
        table_->setColumnWidth(c, kColumnWidths[c]);
    table_->horizontalHeader()->setStretchLastSection(true);
    tabs->addTab(table_, Tr("DLG_TEXT_COM_319"));

    plot_ = new CRecordPlot(this);
    plot_->setObjectName(QStringLiteral("3111"));
    tabs->addTab(plot_, Tr("DLG_TEXT_COM_320"));
    // The plot is rebuilt on every tab change.
    connect(tabs, &QTabWidget::currentChanged, this, [this](int) { UpdatePlot(); });

    auto* comparePage = new QWidget(this);
    auto* compareLayout = new QVBoxLayout(comparePage);
    auto* choosers = new QHBoxLayout;
    choosers->addWidget(new QLabel(Tr("DLG_TEXT_COM_314"), comparePage));
    auto* compareWave = new QComboBox(comparePage);
    compareWave->setObjectName(QStringLiteral("3113"));
    // The chooser's index equals the waveform number, and Refresh and Compare read currentIndex as
    // the waveform.
    for (int w = 0; w < 32; ++w)
        compareWave->addItem(QString::number(w));
    choosers->addWidget(compareWave);
    choosers->addWidget(new QLabel(Tr("DLG_TEXT_COM_346"), comparePage));
    auto* left = new QComboBox(comparePage);
    left->setObjectName(QStringLiteral("3114"));
    left->setMinimumWidth(220);
    choosers->addWidget(left);
    choosers->addWidget(new QLabel(Tr("DLG_TEXT_COM_347"), comparePage));
    auto* right = new QComboBox(comparePage);
    right->setObjectName(QStringLiteral("3115"));
    right->setMinimumWidth(220);
    choosers->addWidget(right);
    auto* compare = new QPushButton(Tr("DLG_TEXT_COM_367"), comparePage);
    compare->setObjectName(QStringLiteral("3116"));
    compare->setAutoDefault(false);
    choosers->addWidget(compare);
    choosers->addStretch();
    compareLayout->addLayout(choosers);
    comparison_ = new QTableWidget(comparePage);
    comparison_->setObjectName(QStringLiteral("3117"));
    comparison_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    comparison_->verticalHeader()->hide();
    compareLayout->addWidget(comparison_, 1);
    tabs->addTab(comparePage, Tr("DLG_TEXT_COM_321"));
    connect(compareWave, &QComboBox::currentIndexChanged, this, [this](int w) { ShowRevisions(w); });
    connect(compare, &QPushButton::clicked, this, &CHistoryDlg::Compare);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("3110"));
    status_->setWordWrap(true);
    layout->addWidget(status_);

    // With the record off, the filters, export and all tabs are disabled, and UpdateStatus then
    // shows the record's problem.
    if (!record_.On()) {
        for (QWidget* w : {static_cast<QWidget*>(from), static_cast<QWidget*>(to), static_cast<QWidget*>(kind),
                           static_cast<QWidget*>(wave), static_cast<QWidget*>(user), static_cast<QWidget*>(show),
                           static_cast<QWidget*>(exportButton), static_cast<QWidget*>(tabs)})
            w->setEnabled(false);
    }
    resize(1180, 620);
}

// An empty field means no bound and leaves ok untouched. Unparsable text is reported, sets ok to
// false and yields nullopt. For an end bound, the span that ParseIsoTime reports is added to the
// start, so the bound reaches the end of the time the text names.
std::optional<std::int64_t> CHistoryDlg::ReadTime(QLineEdit* edit, const QString& label, bool end, bool& ok)
{
    const QString text = edit->text().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    std::int64_t start = 0, length = 0;
    if (!ParseIsoTime(Std(text), start, length)) {
        messages_.Show(FillText(Std(Tr("DLG_TEXT_COM_340")), {Std(label), Std(edit->text())}));
        ok = false;
        return std::nullopt;
    }
    return end ? start + length : start;
}

// The filter is built in a local and stored in filter_ only once every field has passed. Any
// refusal therefore leaves the shown rows, status and plot as they were.
bool CHistoryDlg::ApplyFilter()
{
    RecordFilter f;
    bool ok = true;
    auto* from = static_cast<QLineEdit*>(Control(3101));
    auto* to = static_cast<QLineEdit*>(Control(3102));
    f.since = ReadTime(from, Tr("DLG_TEXT_COM_311"), false, ok);
    if (!ok)
        return false;
    f.until = ReadTime(to, Tr("DLG_TEXT_COM_312"), true, ok);
    if (!ok)
        return false;
    // Equal bounds are refused as well as reversed ones.
    if (f.since && f.until && *f.until <= *f.since) {
        messages_.Show(Std(Tr("DLG_TEXT_COM_365")));
        return false;
    }
    const int kind = static_cast<QComboBox*>(Control(3103))->currentData().toInt();
    if (kind != 0)
        f.kind = static_cast<RecordKind>(kind);
    const QString waveText = static_cast<QLineEdit*>(Control(3104))->text().trimmed();
    if (!waveText.isEmpty()) {
        bool number = false;
        const int w = waveText.toInt(&number);
        // Digits only: "+3", " 3", "3.0" and "1,5" are not a waveform number.
        const bool digits = std::all_of(waveText.begin(), waveText.end(), [](QChar c) { return c.isDigit(); });
        // A number outside 0 to 31, such as 32, is refused with the same message as text that is
        // not a number.
        if (!number || !digits || w < 0 || w > 31) {
            messages_.Show(FillText(Std(Tr("DLG_TEXT_COM_341")), {Std(static_cast<QLineEdit*>(Control(3104))->text())}));
            return false;
        }
        f.wave = w;
    }
    auto* user = static_cast<QComboBox*>(Control(3105));
    if (user->currentIndex() > 0)
        f.user = Std(user->currentText());
    filter_ = f;
    model_->SetFilter(filter_);
    table_->scrollToBottom();
    UpdateStatus();
    UpdatePlot();
    return true;
}

void CHistoryDlg::Refresh()
{
    // Checks the last sequence number and does nothing until it changes, so an idle record costs
    // one query per tick.
    const std::int64_t seq = RecordReader(record_.Db()).LastSeq();
    if (seq == lastSeq_)
        return;
    lastSeq_ = seq;
    QScrollBar* bar = table_->verticalScrollBar();
    // The scroll position is read before the model reset, which moves the bar.
    const bool atEnd = bar->value() >= bar->maximum();
    const int keep = bar->value();
    model_->Refresh();
    // The newest rows stay in view when they were; otherwise the view stays put.
    if (atEnd)
        table_->scrollToBottom();
    else
        bar->setValue(keep);
    UpdateStatus();
    UpdatePlot();
    // Revisions are reloaded for the chosen comparison waveform. ShowRevisions keeps the current
    // choices because the waveform is the same.
    ShowRevisions(static_cast<QComboBox*>(Control(3113))->currentIndex());
}

void CHistoryDlg::UpdateStatus()
{
    if (!record_.On()) {
        status_->setText(Tr("DLG_TEXT_COM_344") + QStringLiteral(" ") + Q(record_.Problem()));
        return;
    }
    status_->setText(Q(FillText(Std(Tr("DLG_TEXT_COM_345")), {FormatInt(model_->Pager().Size())})) +
                     QStringLiteral("   ") + Q(record_.File().string()));
}

void CHistoryDlg::UpdatePlot()
{
    // Without a waveform in the filter there is nothing to plot, so only a note is shown.
    if (!filter_.wave) {
        plot_->SetData({});
        plot_->SetNote(Tr("DLG_TEXT_COM_364"));
        return;
    }
    const int wave = *filter_.wave;
    RecordReader reader(record_.Db());
    CRecordPlot::Data points;
    points.peaks = reader.Peaks(wave, filter_, kPlotPoints);
    points.countedOnly = reader.CountedOnly(wave, filter_, kPlotPoints);
    points.limitEnabled = limits_.Enabled(wave) == 1;
    points.lower = limits_.Lower(wave);
    points.upper = limits_.Upper(wave);
    // The time range comes from the filter's bounds where they are set, otherwise from the points'
    // extent. With no points and no bounds both ends are 0, which paintEvent widens to 1000.
    std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
    for (const auto& p : points.peaks) {
        lo = std::min(lo, p.time);
        hi = std::max(hi, p.time);
    }
    for (std::int64_t t : points.countedOnly) {
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    points.from = filter_.since.value_or(lo == std::numeric_limits<std::int64_t>::max() ? 0 : lo);
    points.to = filter_.until.value_or(hi == std::numeric_limits<std::int64_t>::min() ? 0 : hi);
    // The counts are taken before the data is moved into the plot.
    const std::size_t sampled = points.peaks.size();
    const std::size_t counted = points.countedOnly.size();
    plot_->SetData(std::move(points));
    plot_->SetNote(Tr("DLG_TEXT_COM_314") + QStringLiteral(" ") + QString::number(wave) + QStringLiteral("   ") +
                   Q(FillText(Std(Tr("DLG_TEXT_COM_363")),
                              {FormatInt(static_cast<long long>(sampled + counted)),
                               FormatInt(static_cast<long long>(sampled)), FormatInt(static_cast<long long>(counted))})));
}

void CHistoryDlg::ShowRevisions(int wave)
{
    auto* left = static_cast<QComboBox*>(Control(3114));
    auto* right = static_cast<QComboBox*>(Control(3115));
    const int keptLeft = left->currentData().toInt();
    const int keptRight = right->currentData().toInt();
    // The combos' "wave" property records which waveform they were filled for. An earlier choice
    // is kept only for the same waveform and only when the list was not empty.
    const bool same = left->property("wave").toInt() == wave && left->count() > 0;
    left->clear();
    right->clear();
    left->setProperty("wave", wave);
    const std::vector<RevisionInfo> revisions = RecordReader(record_.Db()).Revisions(wave);
    for (const RevisionInfo& r : revisions) {
        const QString text = QString::number(r.number) + QStringLiteral("   ") + Q(IsoTime(r.time).substr(0, 19));
        left->addItem(text, r.number);
        right->addItem(text, r.number);
    }
    if (revisions.empty())
        return;
    // The two newest, or what the operator had chosen.
    const int n = static_cast<int>(revisions.size());
    // By default the left chooser takes the second-last revision and the right one the last: with
    // 5 revisions these are indices 3 and 4, and with one revision both are 0. A kept number no
    // longer in the list gives findData -1, which is clamped to the first item. A revision number
    // of 0 counts as no choice.
    left->setCurrentIndex(same && keptLeft > 0 ? std::max(0, left->findData(keptLeft)) : std::max(0, n - 2));
    right->setCurrentIndex(same && keptRight > 0 ? std::max(0, right->findData(keptRight)) : n - 1);
}

void CHistoryDlg::Compare()
{
    const int wave = static_cast<QComboBox*>(Control(3113))->currentIndex();
    const int a = static_cast<QComboBox*>(Control(3114))->currentData().toInt();
    const int b = static_cast<QComboBox*>(Control(3115))->currentData().toInt();
    RecordReader reader(record_.Db());
    const std::optional<RevisionInfo> left = reader.Revision(wave, a);
    const std::optional<RevisionInfo> right = reader.Revision(wave, b);
    comparison_->clear();
    // If either chosen revision cannot be read, the table is emptied and a message is shown.
    if (!left || !right) {
        comparison_->setRowCount(0);
        messages_.Show(Std(Tr("DLG_TEXT_COM_349")));
        return;
    }
    RevisionContent lc, rc;
    ParseRevisionText(left->content, lc);
    ParseRevisionText(right->content, rc);
    const std::vector<RevisionCompareLine> lines = CompareRevisions(lc, rc);
    // There are eleven columns: the line name, then five cells for the left side and five for the
    // right.
    comparison_->setColumnCount(11);
    QStringList headers{Tr("DLG_TEXT_COM_348")};
    const QString labels[5] = {Tr("LIST_NUMBER"), Tr("LIST_COMMAND"), Tr("LIST_PARAM1"), QStringLiteral("IN/OUT/GOTO"),
                               Tr("LIST_PARAM2")};
    for (const QString& side : {Tr("DLG_TEXT_COM_346"), Tr("DLG_TEXT_COM_347")})
        for (const QString& l : labels)
            headers << side + QStringLiteral(": ") + l;
    comparison_->setHorizontalHeaderLabels(headers);
    comparison_->setRowCount(static_cast<int>(lines.size()));
    const QColor changed(255, 215, 120);
    for (int r = 0; r < static_cast<int>(lines.size()); ++r) {
        const RevisionCompareLine& l = lines[static_cast<std::size_t>(r)];
        comparison_->setItem(r, 0, new QTableWidgetItem(Q(l.name)));
        // Row lines fill all five cells per side, other lines only the first. The cell for side s
        // and index c goes in column 1 + s × 5 + c, so right-side index 2 lands in column 8.
        const int cells = l.isRow ? 5 : 1;
        for (int c = 0; c < cells; ++c) {
            for (int side = 0; side < 2; ++side) {
                const std::string& text = side == 0 ? l.left[static_cast<std::size_t>(c)] : l.right[static_cast<std::size_t>(c)];
                auto* item = new QTableWidgetItem(Q(text));
                const bool marked = l.changed[static_cast<std::size_t>(c)];
                // Whether the cell differs is stored under Qt::UserRole as well as shown by the
                // highlight.
                item->setData(Qt::UserRole, marked);
                if (marked) {
                    item->setBackground(changed);
                    QFont bold = item->font();
                    bold.setBold(true);
                    item->setFont(bold);
                }
                comparison_->setItem(r, 1 + side * 5 + c, item);
            }
        }
    }
    comparison_->resizeColumnsToContents();
}

void CHistoryDlg::Export()
{
    const QString path = chooseExportPath_();
    // An empty path means the file dialog was cancelled.
    if (path.isEmpty())
        return;
    std::int64_t rows = 0;
    std::string error;
    // The applied filter_ is exported, not edits in the filter fields that were never applied. A
    // nonzero result is a failure described in error.
    if (ExportEventsCsv(record_.Db(), filter_, Std(path), rows, error) != 0) {
        messages_.Show(FillText(Std(Tr("DLG_TEXT_COM_343")), {Std(path), error}));
        return;
    }
    messages_.Show(FillText(Std(Tr("DLG_TEXT_COM_342")), {FormatInt(rows), Std(path)}));
}

} // namespace lumetra
