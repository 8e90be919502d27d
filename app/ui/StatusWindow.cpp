/*
 * Builds a window that mirrors the model: menu entries turned into labels and buttons, a group of
 * settings controls, and a list of transfers. Data flows one way at a time. A change signal from
 * the model or its tunnels queues refresh(), which rebuilds the entry lines and the transfer rows
 * and updates the settings controls in place, while user input on those controls goes straight to
 * the model's setters. The two directions stay apart because refresh() blocks the controls'
 * signals while it sets them. table() reads the finished widgets back as text, so it shows the
 * state of the last refresh.
 */
#include "StatusWindow.h"

#include "app/model/AppModel.h"
#include "app/ui/MenuContent.h"
#include "app/ui/Resources.h"
#include "base/Error.h"
#include "platform/log/Log.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kestrune {
namespace {

// Steps are of 1024 bytes under the traditional unit names, with one decimal and a German comma:
// 1536 bytes reads as 1,5 in kilobytes.
QString sizeText(qint64 bytes) {
    return QLocale(QLocale::German).formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

// A switched setting is stored even when its entry cannot be written; that goes to the log.
void applySetting(const std::function<void()>& change) {
    // Nothing thrown may leave this function: it runs inside Qt signal handlers, and Qt does not
    // support exceptions passing through signal delivery.
    try {
        change();
    } catch (...) {
        log::error("Einstellung: %s",
                   qUtf8Printable(currentExceptionAsError(std::current_exception()).description()));
    }
}

}  // namespace

// The order matters in places: the resources must be registered before the icon is loaded, and
// every widget must exist before refresh() at the end, which touches all of them. That call also
// fills the window once without waiting for a first change signal.
StatusWindow::StatusWindow(AppModel& model, std::function<void()> quit, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(model), quit_(std::move(quit)) {
    ensureResources();
    setWindowTitle(QStringLiteral("Kestrune"));
    setWindowIcon(QIcon(QStringLiteral(":/kestrune/kestrune.png")));
    setObjectName(QStringLiteral("statusWindow"));
    // Closing hides it; the tray (or the application menu) brings the same window back.
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(8);
    // The lines from the menu get a container and layout of their own, so refresh() can empty that
    // layout without touching the settings and transfers below it.
    lines_ = new QWidget(this);
    linesLayout_ = new QVBoxLayout(lines_);
    linesLayout_->setContentsMargins(0, 0, 0, 0);
    linesLayout_->setSpacing(4);
    column->addWidget(lines_);

    auto* settingsHeading = new QLabel(QStringLiteral("Einstellungen"), this);
    QFont bold = settingsHeading->font();
    bold.setBold(true);
    settingsHeading->setFont(bold);
    column->addSpacing(8);
    column->addWidget(settingsHeading);
    autostart_ = new QCheckBox(QStringLiteral("Beim Anmelden starten"), this);
    autostart_->setObjectName(QStringLiteral("autostart"));
    bookmark_ = new QCheckBox(QStringLiteral("Lesezeichen im Dateimanager"), this);
    bookmark_->setObjectName(QStringLiteral("bookmark"));
    pause_ = new QCheckBox(QStringLiteral("Hochladen anhalten (Änderungen bleiben lokal gespeichert)"), this);
    pause_->setObjectName(QStringLiteral("pause"));
    column->addWidget(autostart_);
    column->addWidget(bookmark_);
    column->addWidget(pause_);
    auto* cacheRow = new QHBoxLayout;
    auto* cacheLabel = new QLabel(QStringLiteral("Speicher für lokale Kopien:"), this);
    cacheLimit_ = new QDoubleSpinBox(this);
    cacheLimit_->setObjectName(QStringLiteral("cacheLimit"));
    cacheLimit_->setLocale(QLocale(QLocale::German));
    cacheLimit_->setDecimals(1);
    // The model counts in MB and the field in GB, hence the division by 1024 here and in
    // refresh(), and the multiplication when a value is stored.
    cacheLimit_->setRange(double(DriveStatus::kMinCacheLimitMb) / 1024,
                          double(DriveStatus::kMaxCacheLimitMb) / 1024);
    cacheLimit_->setSingleStep(1);
    cacheLimit_->setSuffix(QStringLiteral(" GB"));
    // Typing "20" must not store 2 GB on the way: the value counts once it is confirmed.
    cacheLimit_->setKeyboardTracking(false);
    cacheLabel->setBuddy(cacheLimit_);
    cacheRow->addWidget(cacheLabel);
    cacheRow->addWidget(cacheLimit_);
    cacheRow->addStretch(1);
    column->addLayout(cacheRow);
    // toggled fires for setChecked() as well as for a click, so code that sets these boxes from
    // the model has to block their signals first, as refresh() does.
    connect(autostart_, &QCheckBox::toggled, this,
            [this](bool on) { applySetting([this, on] { model_.setAutostartEnabled(on); }); });
    connect(bookmark_, &QCheckBox::toggled, this,
            [this](bool on) { applySetting([this, on] { model_.setBookmarkEnabled(on); }); });
    connect(pause_, &QCheckBox::toggled, this,
            [this](bool on) { applySetting([this, on] { model_.setUploadsPaused(on); }); });
    connect(cacheLimit_, &QDoubleSpinBox::valueChanged, this, [this](double gigabytes) {
        // Rounds to whole MB: 1.5 GB is stored as 1536, and 1.2 GB gives 1228.8 and is stored as
        // 1229.
        applySetting([this, gigabytes] { model_.setCacheLimitMb(qRound64(gigabytes * 1024)); });
    });

    auto* heading = new QLabel(QStringLiteral("Letzte Übertragungen"), this);
    heading->setFont(bold);
    column->addSpacing(8);
    column->addWidget(heading);
    noTransfers_ = new QLabel(
        QStringLiteral("Noch keine Übertragungen gesehen (es zählen die seit dem Start dieses Programms)."),
        this);
    noTransfers_->setWordWrap(true);
    column->addWidget(noTransfers_);
    transfers_ = new QTreeWidget(this);
    transfers_->setRootIsDecorated(false);
    transfers_->setHeaderLabels(
        {QStringLiteral("Datei"), QStringLiteral("Größe"), QStringLiteral("Stand"), QStringLiteral("Zeit")});
    // The file name column takes the spare width instead of the last one; the other three stay as
    // wide as their contents.
    transfers_->header()->setStretchLastSection(false);
    transfers_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    transfers_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    transfers_->setMinimumHeight(140);
    // The stretch factor gives extra window height to the list rather than to the lines above.
    column->addWidget(transfers_, 1);

    // Both signals lead to the same full refresh, since the entries also depend on the tunnels.
    // With the window as receiver, the connections end when it is destroyed.
    connect(&model_, &AppModel::changed, this, &StatusWindow::scheduleRefresh);
    connect(&model_.tunnels(), &tunnels::TunnelService::changed, this, &StatusWindow::scheduleRefresh);
    setMinimumWidth(460);
    refresh();
    resize(520, 600);
}

// Several changes within one event handler lead to a single refresh: the first sets the flag and
// queues the call, the others find the flag set. refresh() clears it again.
void StatusWindow::scheduleRefresh() {
    // Queued and coalesced: a change may come from inside one of the window's own buttons.
    if (!refreshPending_) {
        refreshPending_ = true;
        QMetaObject::invokeMethod(this, &StatusWindow::refresh, Qt::QueuedConnection);
    }
}

// The status comes as an int, which lets the header get by with a forward declaration of AppModel.
// A failed transfer with the error "Timeout" reads "fehlgeschlagen: Timeout"; without an error
// text the colon is left out too.
QString StatusWindow::transferStatusText(int status, const QString& error) {
    switch (AppModel::Transfer::Status(status)) {
        case AppModel::Transfer::Status::waiting:
            return QStringLiteral("wartet");
        case AppModel::Transfer::Status::sending:
            return QStringLiteral("wird übertragen");
        case AppModel::Transfer::Status::failed:
            return error.isEmpty() ? QStringLiteral("fehlgeschlagen")
                                   : QStringLiteral("fehlgeschlagen: ") + error;
        case AppModel::Transfer::Status::done:
            return QStringLiteral("fertig");
    }
    // Reached only by a number that matches no status, which gives an empty text.
    return {};
}

void StatusWindow::refresh() {
    // Cleared before any work, so that a change reported while the window is being rebuilt queues
    // another refresh instead of being lost.
    refreshPending_ = false;
    // takeAt() hands over the layout item but not its widget, which remains a child of lines_;
    // both have to be disposed of here.
    while (QLayoutItem* item = linesLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // deleteLater() leaves the widget alive until control returns to the event loop, which
            // matters when it is the button whose click is still running. Hiding it keeps it from
            // being seen beside its replacement until then.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    for (const MenuEntry& entry : MenuContent::entriesFor(model_, quit_)) {
        if (entry.id == QLatin1String("pause")) {
            continue;  // the window has its switch among the settings
        }
        switch (entry.kind) {
            case MenuEntry::Kind::separator: {
                auto* line = new QFrame(lines_);
                line->setFrameShape(QFrame::HLine);
                line->setFrameShadow(QFrame::Sunken);
                linesLayout_->addWidget(line);
                break;
            }
            case MenuEntry::Kind::text: {
                // The entry's id becomes the object name, here and for buttons, so a line can be
                // found by id even though its widget is new after each refresh.
                auto* label = new QLabel(entry.text, lines_);
                label->setObjectName(entry.id);
                label->setWordWrap(true);
                label->setTextInteractionFlags(Qt::TextSelectableByMouse);
                if (entry.readable) {
                    QFont font = label->font();
                    font.setBold(true);
                    font.setPointSizeF(font.pointSizeF() * 1.15);
                    label->setFont(font);
                } else {
                    // Borrows the disabled text colour instead of disabling the label, so that
                    // dimmed text can still be selected with the mouse.
                    QPalette palette = label->palette();
                    palette.setColor(QPalette::WindowText,
                                     palette.color(QPalette::Disabled, QPalette::WindowText));
                    label->setPalette(palette);
                }
                linesLayout_->addWidget(label);
                break;
            }
            case MenuEntry::Kind::command: {
                auto* button = new QPushButton(entry.icon, entry.text, lines_);
                button->setObjectName(entry.id);
                button->setEnabled(entry.enabled);
                button->setStyleSheet(QStringLiteral("text-align: left; padding: 4px 8px;"));
                // The action is copied into the connection because the entry itself is gone after
                // the loop. An empty std::function would throw when called, hence the check.
                connect(button, &QPushButton::clicked, this, [run = entry.action] {
                    if (run) {
                        run();
                    }
                });
                linesLayout_->addWidget(button);
                break;
            }
        }
    }

    {
        // Without the blockers, showing the model's values would write them back. The cache limit
        // would even change: 1500 MB is about 1.46 GB, the field rounds it to 1.5, and its handler
        // would store 1536 MB. The inner scope ends the blocking as soon as the values are set.
        const QSignalBlocker quietAutostart(autostart_);
        const QSignalBlocker quietBookmark(bookmark_);
        const QSignalBlocker quietPause(pause_);
        const QSignalBlocker quietCache(cacheLimit_);
        autostart_->setChecked(model_.autostartEnabled());
        bookmark_->setChecked(model_.bookmarkEnabled());
        pause_->setChecked(model_.uploadsPaused());
        // The window's steps are tenths of a GB; a bound set in MB elsewhere shows rounded. While the field
        // is being edited the model's changes (every second during an upload) leave its text alone.
        if (!cacheLimit_->hasFocus()) {
            cacheLimit_->setValue(double(model_.cacheLimitMb()) / 1024);
        }
    }

    const QList<AppModel::Transfer>& recent = model_.recentTransfers();
    // The rows are rebuilt from scratch, so a selection in the list does not survive a refresh.
    transfers_->clear();
    for (const AppModel::Transfer& transfer : recent) {
        // Passing the tree to the constructor appends the row and makes the tree its owner.
        auto* row = new QTreeWidgetItem(transfers_);
        row->setText(0, transfer.name);
        row->setText(1, sizeText(transfer.size));
        row->setText(2, transferStatusText(int(transfer.status), transfer.error));
        row->setText(3, transfer.time.toLocalTime().toString(u"HH:mm"));
        row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    }
    // Exactly one of the two is shown: the list, or the line that says it is empty.
    transfers_->setVisible(!recent.isEmpty());
    noTransfers_->setVisible(recent.isEmpty());
}

// Reads the widgets rather than the model, so a change that is still queued does not appear until
// refresh() has run.
QStringList StatusWindow::table() const {
    QStringList rows;
    for (int i = 0; i < linesLayout_->count(); ++i) {
        QWidget* widget = linesLayout_->itemAt(i)->widget();
        // The order of these casts matters: QLabel derives from QFrame, so testing for a frame
        // first would turn every text into "---".
        if (auto* button = qobject_cast<QPushButton*>(widget)) {
            rows << (button->isEnabled() ? QStringLiteral("> ") : QStringLiteral("x ")) + button->text();
        } else if (auto* label = qobject_cast<QLabel*>(widget)) {
            // The bold font set by refresh() is what marks a readable text here; changing that
            // styling changes these rows.
            rows << (label->font().bold() ? QStringLiteral("= ") : QStringLiteral("· ")) + label->text();
        } else if (qobject_cast<QFrame*>(widget)) {
            rows << QStringLiteral("---");
        }
    }
    rows << QStringLiteral("Einstellungen");
    for (const QCheckBox* box : {autostart_, bookmark_, pause_}) {
        rows << (box->isChecked() ? QStringLiteral("[x] ") : QStringLiteral("[ ] ")) + box->text();
    }
    // The field's text includes its suffix and the German comma, so a value of 20 ends the row
    // with "20,0 GB".
    rows << QStringLiteral("Speicher für lokale Kopien: ") + cacheLimit_->text();
    rows << QStringLiteral("Letzte Übertragungen");
    // Counts rows instead of asking whether the label is visible, because a widget in a hidden
    // window reports itself as not visible.
    if (transfers_->topLevelItemCount() == 0) {
        rows << noTransfers_->text();
    }
    for (int i = 0; i < transfers_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = transfers_->topLevelItem(i);
        // A finished transfer gives a row such as "a.txt | 1,5 kB | fertig | 09:05".
        rows << QStringList{row->text(0), row->text(1), row->text(2), row->text(3)}.join(
            QStringLiteral(" | "));
    }
    return rows;
}

}  // namespace kestrune
