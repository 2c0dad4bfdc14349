/*
 * Builds the main window's widgets and hands their actions to the host's std::function callbacks.
 * The window has four buttons in a top bar, a read-only log, and a status panel that showStatus
 * rebuilds from a HostStatus on each call. An unset callback makes its click do nothing, and with
 * no onClose set the close goes through. appendLog follows new lines only when the view was
 * already at the bottom. closeEvent runs onClose on every close until one has been accepted or
 * allowClose was called.
 */
#include "host/qt/main_window.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextCursor>
#include <QVBoxLayout>

#include "host/host_status.h"

QtMainWindow::QtMainWindow(QWidget* parent) : QMainWindow(parent)
{
    setObjectName("TMainForm");
    setWindowTitle(caption);

    auto* central = new QWidget(this);
    auto* bar = new QWidget(central);
    bar->setObjectName("topBar");
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(6, 6, 6, 6);
    // The handler is a pointer to a std::function member, not a copy of it. The table can
    // therefore be built before the host assigns the callbacks, and each click reads whatever the
    // member holds at that moment.
    struct ButtonInfo {
        const char* name;
        const char* text;
        QStyle::StandardPixmap icon;
        std::function<void()> QtMainWindow::*handler;
    };
    const ButtonInfo infos[] = {
        {"serverSetupButton", "伺服器設定", QStyle::SP_ComputerIcon, &QtMainWindow::onServerSetup},
        {"backupButton", "資料庫備份", QStyle::SP_DialogSaveButton, &QtMainWindow::onBackup},
        {"helpButton", "說明", QStyle::SP_DialogHelpButton, &QtMainWindow::onHelp},
        {"closeButton", "離開", QStyle::SP_DialogCloseButton, nullptr},
    };
    for (const ButtonInfo& info : infos) {
        auto* button = new QPushButton(style()->standardIcon(info.icon), info.text, bar);
        button->setObjectName(info.name);
        button->setMinimumSize(120, 36);
        barLayout->addWidget(button);
        // The close button has no handler. It calls close(), so the click goes through closeEvent
        // and the host's close sequence like any other close.
        if (info.handler == nullptr) {
            connect(button, &QPushButton::clicked, this, &QWidget::close);
        } else {
            auto handler = info.handler;
            connect(button, &QPushButton::clicked, this, [this, handler] {
                // The member is checked on each click because the host may leave it empty, and
                // calling an empty std::function throws bad_function_call.
                if (this->*handler) (this->*handler)();
            });
        }
    }
    barLayout->addStretch(1);

    log = new QPlainTextEdit(central);
    log->setObjectName("log");
    log->setReadOnly(true);
    log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    QFont logFont = log->font();
    logFont.setPointSizeF(logFont.pointSizeF() * 1.15);
    log->setFont(logFont);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(log, 1);
    // makeStatusPanel also creates statusGrid, which showStatus fills. The panel is held between
    // 340 and 460 pixels wide, and the log's stretch of 1 gives it all the remaining width.
    body->addWidget(makeStatusPanel(central));

    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bar);
    layout->addLayout(body, 1);
    setCentralWidget(central);
    resize(1000, 700);
}

QWidget* QtMainWindow::makeStatusPanel(QWidget* parent)
{
    auto* panel = new QFrame(parent);
    panel->setObjectName("statusPanel");
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setMinimumWidth(340);
    panel->setMaximumWidth(460);
    // The state is read at a glance: the letters as large as the log's.
    QFont panelFont = panel->font();
    panelFont.setPointSizeF(panelFont.pointSizeF() * 1.15);
    panel->setFont(panelFont);
    auto* title = new QLabel("系統狀態", panel);
    title->setObjectName("statusTitle");
    QFont bold = title->font();
    bold.setBold(true);
    // The title inherits the panel's font, which is already scaled, and scales it again. A 10 pt
    // base becomes 11.5 pt in the panel and about 13.2 pt in the title.
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    title->setFont(bold);
    auto* rows = new QWidget(panel);
    statusGrid = new QGridLayout(rows);
    statusGrid->setContentsMargins(0, 0, 0, 0);
    statusGrid->setHorizontalSpacing(12);
    statusGrid->setVerticalSpacing(6);
    // Column 1 stretches, so the values take whatever width the captions leave.
    statusGrid->setColumnStretch(1, 1);
    auto* open = new QPushButton(style()->standardIcon(QStyle::SP_DirOpenIcon), "開啟登入頁", panel);
    open->setObjectName("openLoginButton");
    open->setMinimumHeight(36);
    connect(open, &QPushButton::clicked, this, [this] {
        if (onOpenLoginPage) onOpenLoginPage();
    });
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(12);
    layout->addWidget(title);
    layout->addWidget(rows);
    layout->addWidget(open);
    layout->addStretch(1);
    return panel;
}

void QtMainWindow::showStatus(const HostStatus& status)
{
    // Every row is rebuilt on each call. takeAt hands over the layout item but leaves its widget
    // alive, so both are deleted here, and the link connections of old labels go with them.
    while (QLayoutItem* item = statusGrid->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    int row = 0;
    for (const StatusRow& entry : statusRows(status)) {
        auto* caption = new QLabel(QString::fromStdString(entry.caption), statusGrid->parentWidget());
        caption->setStyleSheet("color: #51667a;");
        QString text = QString::fromStdString(entry.text);
        auto* value = new QLabel(statusGrid->parentWidget());
        // The names follow the row index (status0, status1, …), so the first row is always
        // status0.
        value->setObjectName("status" + QString::number(row));
        value->setWordWrap(true);
        // TextBrowserInteraction lets links be clicked and the text be selected and copied.
        value->setTextInteractionFlags(Qt::TextBrowserInteraction);
        if (entry.link) {
            // The address is escaped both in the href and in the shown text, so characters such as
            // < or & in it cannot break the markup.
            value->setText("<a href=\"" + text.toHtmlEscaped() + "\">" + text.toHtmlEscaped() + "</a>");
            connect(value, &QLabel::linkActivated, this, [this](const QString& url) {
                if (onOpenUrl) onOpenUrl(url.toStdString());
            });
        } else {
            value->setTextFormat(Qt::PlainText);
            value->setText(text);
        }
        if (row == 0) {
            // The server's state at a glance: green while it runs, red when not.
            value->setStyleSheet(status.serverRunning ? "color: #1b7a2f; font-weight: bold;"
                                                      : "color: #b42318; font-weight: bold;");
            value->setText(QString::fromUtf8("\u25CF ") + text);
        }
        // Captions are aligned to the top so they stay level with the first line of a value that
        // wraps.
        statusGrid->addWidget(caption, row, 0, Qt::AlignTop);
        statusGrid->addWidget(value, row, 1);
        // Shown at once, not when the event loop next runs.
        caption->show();
        value->show();
        row++;
    }
}

void QtMainWindow::appendLog(const QString& line)
{
    // One paragraph per entry, empty ones included (appending to an empty
    // document would fill its first paragraph and lose a leading empty line).
    QScrollBar* scroll = log->verticalScrollBar();
    // This is measured before the insert. A user who scrolled up to read keeps their place, and
    // only a view already at the bottom follows the new line.
    bool atEnd = scroll->value() == scroll->maximum();
    QTextCursor end(log->document());
    end.movePosition(QTextCursor::End);
    // The first entry fills the document's initial block, and each later entry opens a new one.
    // Appending "" and then "a" gives two paragraphs, the first one empty.
    if (logLines > 0) end.insertBlock();
    end.insertText(line);
    logLines++;
    if (atEnd) scroll->setValue(scroll->maximum());
}

QString QtMainWindow::logText() const
{
    return log->toPlainText();
}

void QtMainWindow::closeEvent(QCloseEvent* event)
{
    // The close goes through when one was already allowed, when no close sequence is set, or when
    // the sequence returns true. closeAllowed then stays set, so any later closeEvent passes
    // without running onClose again.
    if (closeAllowed || !onClose || onClose()) {
        closeAllowed = true;
        event->accept();
    } else {
        event->ignore();
    }
}
