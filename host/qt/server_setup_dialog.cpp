/*
 * Builds the modal server setup dialog over a TServerSetupForm that the caller owns. The port
 * field and the auto-start box start from the form, and the start action is enabled only if the
 * form allows it. Three actions, with F4, F5 and F12 shortcuts, each end the dialog through finish
 * with OK, Yes or Cancel. finish writes the edited fields back into the form for every result
 * except Cancel, so the caller reads the form together with the dialog's result.
 */
#include "host/qt/server_setup_dialog.h"

#include <QAction>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Mirrors an action as a push button: a click triggers the action, and the button follows the
// action's enabled state, so disabling startAction also greys out its button. With auto-default
// off, a focused button is not pressed by Enter.
QPushButton* actionButton(QAction* action, const char* name, QWidget* parent)
{
    auto* button = new QPushButton(action->text(), parent);
    button->setObjectName(name);
    button->setAutoDefault(false);
    button->setMinimumWidth(130);
    QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
    QObject::connect(action, &QAction::enabledChanged, button, &QPushButton::setEnabled);
    button->setEnabled(action->isEnabled());
    return button;
}

}  // namespace

// The dialog always belongs to the form passed in, which must outlive it. Closing it any other
// way, such as with the close button or Escape, rejects it with 0, the same value as Cancel, and
// leaves the form untouched.
QtServerSetupDialog::QtServerSetupDialog(TServerSetupForm& serverForm, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      form(serverForm)
{
    setObjectName("TServerSetupForm");
    setWindowTitle(TServerSetupForm::caption);

    auto* note = new QLabel(TServerSetupForm::note, this);
    note->setObjectName("Label1");
    note->setStyleSheet("color: gray;");
    auto* portLabel = new QLabel(TServerSetupForm::portLabel, this);
    portLabel->setObjectName("Label3");
    port = new QLineEdit(QString::fromStdString(form.port), this);
    port->setObjectName("port");
    port->setMinimumWidth(120);
    portLabel->setBuddy(port);
    autoStart = new QCheckBox(TServerSetupForm::autoStartLabel, this);
    autoStart->setObjectName("autoStart");
    autoStart->setChecked(form.autoStart);

    auto* yesAction = new QAction(TServerSetupForm::saveCaption, this);
    yesAction->setObjectName("YesAction");
    yesAction->setShortcut(Qt::Key_F4);
    startAction = new QAction(TServerSetupForm::startCaption, this);
    startAction->setObjectName("startAction");
    startAction->setShortcut(Qt::Key_F5);
    startAction->setEnabled(form.startEnabled);
    auto* noAction = new QAction(TServerSetupForm::cancelCaption, this);
    noAction->setObjectName("NoAction");
    noAction->setShortcut(Qt::Key_F12);
    addActions({yesAction, startAction, noAction});
    connect(yesAction, &QAction::triggered, this, [this] { finish(TServerSetupForm::OK); });
    connect(startAction, &QAction::triggered, this, [this] { finish(TServerSetupForm::Yes); });
    connect(noAction, &QAction::triggered, this, [this] { finish(TServerSetupForm::Cancel); });

    // The port is on row 0 and the check box on row 2. Row 1 stays free for the in-use notice, and
    // column 2 stretches so the fields stay at the left.
    auto* fields = new QGridLayout;
    fields->addWidget(portLabel, 0, 0);
    fields->addWidget(port, 0, 1);
    fields->addWidget(autoStart, 2, 0, 1, 2);
    fields->setColumnStretch(2, 1);
    // The notice is added only when the form reports a running server on another port; with 0, row
    // 1 stays empty.
    if (form.portInUse != 0) {
        auto* inUse = new QLabel(QString::fromStdString(TServerSetupForm::portInUseText(form.portInUse)), this);
        inUse->setObjectName("portInUse");
        inUse->setStyleSheet("color: #b45309;");
        fields->addWidget(inUse, 1, 0, 1, 3);
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(actionButton(yesAction, "YesButton", this));
    buttons->addWidget(actionButton(startAction, "startServerButton", this));
    buttons->addWidget(actionButton(noAction, "NoButton", this));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(12);
    layout->addWidget(note);
    layout->addLayout(fields);
    layout->addStretch(1);
    layout->addLayout(buttons);
    port->setFocus();
}

// Yes means save and start. It is dropped while the start action is disabled, whoever calls
// finish.
void QtServerSetupDialog::finish(int result)
{
    if (result == TServerSetupForm::Yes && !startAction->isEnabled()) return;
    // Cancel keeps the form as it was; OK and Yes both store the port text exactly as typed, with
    // no checking here.
    if (result != TServerSetupForm::Cancel) {
        form.port = port->text().toStdString();
        form.autoStart = autoStart->isChecked();
    }
    done(result);
}
