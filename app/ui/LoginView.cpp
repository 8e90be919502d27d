/*
 * Builds the sign-in form in code and runs a sign-in attempt as a coroutine. Each change to a
 * field, and each change of the busy flag, goes through updateButton(), and submit() starts
 * nothing unless that left the button enabled. submit() awaits the model's login, may ask about
 * switching accounts and try again, and ends in either an error line or the onDone callback. What
 * the two message lines show is decided in showReason() alone, from the last error, whether an
 * attempt was made and the model's state. The form may be destroyed during an await, so submit()
 * and fillFromAccount() test a QPointer before touching members again.
 */
#include "LoginView.h"

#include "app/model/AppModel.h"
#include "app/ui/Resources.h"
#include "base/Error.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

namespace kestrune {
namespace {

// The size is relative to the label's own font, so a 10 pt font gives 8.5 pt.
QLabel* footnote(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    QPalette palette = label->palette();
    // setColor() without a colour group writes all groups, so the label looks muted although it
    // stays enabled.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::Disabled, QPalette::WindowText));
    label->setPalette(palette);
    return label;
}

}  // namespace

LoginView::LoginView(AppModel& model, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), model_(model), onDone_(std::move(onDone)) {
    // The pictures below are read from ":/kestrune/", so the resources have to be in place before
    // the first one is loaded.
    ensureResources();
    setFixedWidth(420);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    column->setContentsMargins(24, 24, 24, 24);

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setPixmap(QIcon(QStringLiteral(":/kestrune/kestrune.png")).pixmap(72, 72));
    column->addWidget(icon, 0, Qt::AlignHCenter);

    auto* title = new QLabel(QStringLiteral("Mit Kestrune verbinden"), this);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    titleFont.setBold(true);
    title->setFont(titleFont);
    column->addWidget(title, 0, Qt::AlignHCenter);

    // The three fields share one container so that setBusy() can lock them all with a single call.
    fields_ = new QWidget(this);
    auto* form = new QFormLayout(fields_);
    form->setContentsMargins(0, 0, 0, 0);
    server_ = new QLineEdit(fields_);
    server_->setPlaceholderText(QStringLiteral("laufwerk.firma.de"));
    username_ = new QLineEdit(fields_);
    username_->setPlaceholderText(QStringLiteral("vorname.nachname@firma.de"));
    password_ = new QLineEdit(fields_);
    password_->setEchoMode(QLineEdit::Password);
    server_->setObjectName(QStringLiteral("server"));
    username_->setObjectName(QStringLiteral("username"));
    password_->setObjectName(QStringLiteral("password"));
    form->addRow(QStringLiteral("Server"), server_);
    form->addRow(QStringLiteral("Benutzer"), username_);
    form->addRow(QStringLiteral("Passwort"), password_);
    column->addWidget(fields_);

    auto* note = new QWidget(this);
    auto* noteRow = new QHBoxLayout(note);
    noteRow->setContentsMargins(0, 0, 0, 0);
    auto* lock = new QLabel(note);
    lock->setPixmap(QIcon(QStringLiteral(":/kestrune/lock.png")).pixmap(16, 16));
    noteRow->addWidget(lock, 0, Qt::AlignTop);
    noteRow->addWidget(
        footnote(
            QStringLiteral("Die Anmeldedaten werden sicher im Schlüsselbund dieses Computers gespeichert."),
            note),
        1);
    column->addWidget(note);

    errorLabel_ = new QLabel(this);
    errorLabel_->setWordWrap(true);
    errorLabel_->setObjectName(QStringLiteral("error"));
    QPalette red = errorLabel_->palette();
    red.setColor(QPalette::WindowText, QColor(0xd7, 0x26, 0x1e));
    errorLabel_->setPalette(red);
    // A hidden widget takes no room in the layout, so the form shows no gap here until
    // showReason() makes the line visible.
    errorLabel_->hide();
    column->addWidget(errorLabel_);
    // Why the window opened on its own (the password was refused), in the form's own colour: it is not the
    // result of anything typed here. It gives way to the first attempt's result.
    reasonLabel_ = new QLabel(this);
    reasonLabel_->setWordWrap(true);
    reasonLabel_->setObjectName(QStringLiteral("reason"));
    reasonLabel_->hide();
    column->addWidget(reasonLabel_);

    auto* buttons = new QHBoxLayout();
    spinner_ = new QProgressBar(this);
    spinner_->setRange(0, 0);  // indeterminate
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(48, 10);
    spinner_->hide();
    buttons->addWidget(spinner_);
    buttons->addStretch(1);
    connect_ = new QPushButton(QStringLiteral("Verbinden"), this);
    // QPushButton acts on this mark only inside a QDialog; keyPressEvent() makes Return work
    // wherever the form is placed.
    connect_->setDefault(true);
    buttons->addWidget(connect_);
    column->addLayout(buttons);
    column->addStretch(1);

    // textChanged also fires for setText() and clear(), so filling in the account or clearing the
    // password updates the button as typing does.
    for (QLineEdit* field : {server_, username_, password_}) {
        connect(field, &QLineEdit::textChanged, this, &LoginView::updateButton);
    }
    // Tab walks the fields and then reaches the button, also from the password field.
    connect_->setFocusPolicy(Qt::StrongFocus);
    // Each call puts its second widget right after its first, so the pairs have to be given in
    // walking order.
    setTabOrder(server_, username_);
    setTabOrder(username_, password_);
    setTabOrder(password_, connect_);
    connect(&model_, &AppModel::stateChanged, this, &LoginView::showReason);
    // The returned task is dropped on purpose: a QCoro task starts at once and runs to its end
    // without its handle.
    connect(connect_, &QPushButton::clicked, this, [this] { submit(); });
    updateButton();
}

void LoginView::updateButton() {
    // Only a field without any character counts as empty; blanks are the server's to judge.
    connect_->setEnabled(!busy_ && !server_->text().isEmpty() && !username_->text().isEmpty() &&
                         !password_->text().isEmpty());
}

// busy_ has to be set before updateButton(), which reads it. While busy, the button blocks a
// second attempt and the locked fields keep their texts, so a repeated login in submit() sends the
// same values.
void LoginView::setBusy(bool busy) {
    busy_ = busy;
    fields_->setEnabled(!busy);
    spinner_->setVisible(busy);
    updateButton();
}

// Goes through showReason() because an error also decides whether the reason may be shown; nullopt
// clears the error line.
void LoginView::setError(std::optional<QString> error) {
    error_ = std::move(error);
    showReason();
}

// After a refusal the model's message is returned as it is; a sign-out counts only if it carries a
// message. In other states there is nothing to explain.
std::optional<QString> LoginView::reason() const {
    if (model_.state().kind() == AppState::Kind::needsLogin) {
        return model_.state().message();
    }
    // A sign-out that left the stored password behind.
    if (model_.state().kind() == AppState::Kind::signedOut && !model_.state().message().isEmpty()) {
        return model_.state().message();
    }
    return std::nullopt;
}

void LoginView::showReason() {
    // Only what an attempt from this form said: before any attempt the line is empty (the tray's status line
    // tells why a sign-in is asked for).
    errorLabel_->setText(error_.value_or(QString()));
    errorLabel_->setVisible(error_.has_value());
    // Reads as (error_ || attempted_) ? nothing : reason(). Nothing here resets attempted_, so
    // after the first attempt the reason stays away for the life of the form, even when no error
    // is shown.
    const std::optional<QString> why = error_ || attempted_ ? std::nullopt : reason();
    reasonLabel_->setText(why.value_or(QString()));
    reasonLabel_->setVisible(why.has_value());
}

// With server and user name filled in, the password gets the cursor; with all three filled, the
// button does.
void LoginView::focusFirstEmptyField() {
    for (QLineEdit* field : {server_, username_, password_}) {
        if (field->text().isEmpty()) {
            field->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    connect_->setFocus(Qt::OtherFocusReason);
}

QCoro::Task<void> LoginView::submit() {
    // The button's state is the one gate for callers too: it is off while a field is empty or an
    // attempt is running.
    if (!connect_->isEnabled()) {
        co_return;
    }
    QPointer<LoginView> self(this);
    // Set before setError(), whose showReason() call then already hides the reason while the login
    // is running.
    attempted_ = true;
    setBusy(true);
    setError(std::nullopt);
    std::optional<Error> failure;
    bool discardLocal = false;
    // At most two passes: the first with discardLocal false, the second only after the user
    // agreed. With discardLocal true the question below is skipped, so the loop ends.
    for (;;) {
        failure.reset();
        try {
            co_await model_.login(server_->text(), username_->text(), password_->text(), discardLocal);
        } catch (...) {
            // Only stored here, because C++ allows no co_await inside a catch block and the
            // question below needs one.
            failure = currentExceptionAsError(std::current_exception());
        }
        if (!self) {
            co_return;
        }
        // Signed in as someone else with work still in the drive: the same question as signing out.
        if (!discardLocal && failure && failure->is(ErrorDomain::kProcess, AppModel::kSwitchRiskCode)) {
            const bool anyway = co_await askToSwitch(failure->description());
            if (!self) {
                co_return;
            }
            if (anyway) {
                discardLocal = true;
                continue;
            }
            // Keeps domain and code and replaces only the text, so the error line tells of the
            // cancelled switch instead of the risk.
            failure = Error(failure->domain(), failure->code(),
                            QStringLiteral("Abgebrochen: das bisherige Konto bleibt angemeldet."));
        }
        break;
    }
    if (failure) {
        setError(failure->description());
    } else {
        // The form outlives the closing of its window, so the password would otherwise still be in
        // the field next time. After a failure it stays, ready to be corrected.
        password_->clear();
        if (onDone_) {
            onDone_();
        }
    }
    // After a success this unlocks the fields, but the button stays off because the password is
    // now empty.
    setBusy(false);
}

// `risk` is taken by value: the coroutine keeps its own copy, which stays valid across the await.
QCoro::Task<bool> LoginView::askToSwitch(QString risk) {
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Kestrune"), risk,
                                                QMessageBox::Cancel, window());
    box->setObjectName(QStringLiteral("switchWarning"));
    box->setInformativeText(
        QStringLiteral("Beim Abmelden wird das Laufwerk mit seinen lokalen Kopien entfernt. "
                       "Trotzdem abmelden und mit dem anderen Konto anmelden?"));
    QPushButton* anyway = box->addButton(QStringLiteral("Trotzdem abmelden"), QMessageBox::DestructiveRole);
    box->setDefaultButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once and blocks only the parent window; the answer arrives through the
    // awaited signal.
    box->open();
    QAbstractButton* clicked = nullptr;
    if (box) {
        clicked = co_await qCoro(box.data(), &QMessageBox::buttonClicked);
    }
    // The pointers are compared, not followed, because the box deletes itself on closing. Any
    // other button counts as no.
    co_return clicked != nullptr&& clicked == anyway;
}

QCoro::Task<void> LoginView::fillFromAccount() {
    QPointer<LoginView> self(this);
    std::optional<Account> account = model_.account();
    if (!account) {
        account = co_await model_.storedAccount();
    }
    if (!self || !account) {
        co_return;
    }
    server_->setText(QString(account->server).remove(QStringLiteral("https://")));
    username_->setText(account->username);
    focusFirstEmptyField();
}

void LoginView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored; they must not overwrite what was typed. The focus is set here at once and again by
    // fillFromAccount(), which may have to wait for the stored account.
    if (!event->spontaneous()) {
        showReason();
        focusFirstEmptyField();
        fillFromAccount();
    }
}

void LoginView::keyPressEvent(QKeyEvent* event) {
    // Return anywhere in the form presses the default button; the fields themselves do nothing with it.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // With the button off, the key is still consumed, so it does not travel on to a parent
        // widget.
        if (connect_->isEnabled()) {
            connect_->click();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace kestrune
