/*
 * Builds the settings popup section by section in its constructor, filling every control from
 * RecorderSettings and writing each user edit straight back to it. Format, pre-roll, folder and
 * the on-top box also follow change signals from the settings, while title and notes only write.
 * RecorderStatus is read only to lock the format rows outside the idle state. Both objects are
 * held by reference, so they must outlive the popover. The anchor should be set before popUp(),
 * which measures the form and places it; choosing a folder hides the form, runs the chooser and
 * comes back through popUp().
 */
#include "ui/SettingsPopover.h"

#include "control/RecorderSettings.h"
#include "control/RecorderStatus.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

namespace mavolin {

namespace {

// A string_view need not end in a null byte, so the length is passed along with the pointer.
QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Starts from the widget's own font, so the family and other traits carry over and only size and
// weight change.
QFont pointFont(const QWidget* widget, double size, QFont::Weight weight = QFont::Normal) {
    QFont font = widget->font();
    font.setPointSizeF(size);
    font.setWeight(weight);
    return font;
}

// Secondary text: the palette's placeholder colour, which themes keep readable but quieter.
void makeSecondary(QWidget* widget) {
    // Labels draw with WindowText and buttons with ButtonText, so both roles are set and the
    // helper works on either kind of widget.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    palette.setColor(QPalette::ButtonText, palette.color(QPalette::PlaceholderText));
    widget->setPalette(palette);
}

QLabel* hint(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(pointFont(parent, 9));
    makeSecondary(label);
    return label;
}

// A section's title, in small upper-case letters.
QLabel* heading(const QString& title, QWidget* parent) {
    auto* label = new QLabel(title.toUpper(), parent);
    label->setFont(pointFont(parent, 10, QFont::DemiBold));
    makeSecondary(label);
    return label;
}

// A titled group: the title over its content.
QVBoxLayout* section(const QString& title, QVBoxLayout* form, QWidget* parent) {
    // The box has no parent until addLayout() hands it to the form, which then owns it. Callers
    // append their content to the returned box, below the title.
    auto* box = new QVBoxLayout;
    box->setSpacing(5);
    box->addWidget(heading(title, parent));
    form->addLayout(box);
    return box;
}

// A label that shows as much of a path as fits, shortening it in the middle.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    // The full text is kept apart because setText() replaces the label's own text with the
    // shortened form; a later, wider size could not restore it from that.
    void setFullText(const QString& text) {
        full_ = text;
        elide();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }
    // Both hints report a fixed width of 20 and leave only the height to QLabel. Otherwise a long
    // path would widen the form, and each elision would change the hint that the layout works
    // from. The real width comes from the label's stretch in its row.
    QSize minimumSizeHint() const override { return QSize(20, QLabel::minimumSizeHint().height()); }
    QSize sizeHint() const override { return QSize(20, QLabel::sizeHint().height()); }

private:
    void elide() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(0, width()))); }
    QString full_;
};

QPushButton* linkButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(pointFont(parent, 10));
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, palette.color(QPalette::Link));
    button->setPalette(palette);
    // The style sheet names no text colour, so the link colour set in the palette still applies.
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; }"));
    return button;
}

std::optional<QString> runFolderDialog(QWidget* parent, const QString& start) {
    QFileDialog dialog(parent, QStringLiteral("Choose where MAVOLIN saves recordings"), start);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    // Cancelling and accepting with nothing selected both come back as nullopt, so callers have
    // one case to handle.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().front();
}

} // namespace

SettingsPopover::SettingsPopover(RecorderSettings& settings, const RecorderStatus& recorder, QWidget* parent)
    : QFrame(parent, Qt::Popup), settings_(settings), recorder_(recorder), chooser_(runFolderDialog) {
    // Closing destroys the popover, while hide() does not. chooseFolder() relies on that
    // difference to come back after its dialog.
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(popoverWidth);
    auto* form = new QVBoxLayout(this);
    form->setContentsMargins(16, 16, 16, 16);
    form->setSpacing(12);
    // The layout now fixes the widget to its size hint, in width as well as height, and so
    // overrides setFixedWidth() above. The title field's minimum width is what keeps the form from
    // getting narrower than popoverWidth.
    form->setSizeConstraint(QLayout::SetFixedSize);
    // Top to bottom, which is also the order the keyboard visits them in.
    addTitleSection(form);
    addNotesSection(form);
    addFormatSection(form);
    addPreRollRow(form);
    addFolderSection(form);
    addWindowSection(form);
}

void SettingsPopover::addTitleSection(QVBoxLayout* form) {
    // Clip title: the placeholder is the name an untitled take would get now.
    QVBoxLayout* title = section(QStringLiteral("Clip Title"), form, this);
    auto* titleField = new QLineEdit(settings_.clipTitle(), this);
    titleField->setPlaceholderText(RecorderSettings::autoTitle(QDateTime::currentDateTime()));
    // 300 less the two side margins of 16 leaves 268, so this field alone holds the form at its
    // intended width.
    titleField->setMinimumWidth(popoverWidth - 32);
    // textEdited reports only what the user types, not text set by code. Nothing runs the other
    // way: a title changed elsewhere does not appear in an open popover.
    connect(titleField, &QLineEdit::textEdited, &settings_, &RecorderSettings::setClipTitle);
    title->addWidget(titleField);
    title->addWidget(hint(QStringLiteral("Leave empty to name clips automatically."), this));
}

void SettingsPopover::addNotesSection(QVBoxLayout* form) {
    QVBoxLayout* notes = section(QStringLiteral("Comments / Notes"), form, this);
    // The editor sits frameless, 4 in, on a rounded text-coloured card with a hairline edge.
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("notesCard"));
    const QColor edge = palette().color(QPalette::PlaceholderText);
    // The selector names the card by its object name, so the border and background do not spread
    // to the editor inside it. The edge colour is spelled out in numbers to give it an opacity of
    // 0.35.
    card->setStyleSheet(QStringLiteral("#notesCard { background: palette(base); border-radius: 5px;"
                                       " border: 1px solid rgba(%1, %2, %3, 0.35); }")
                            .arg(edge.red())
                            .arg(edge.green())
                            .arg(edge.blue()));
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(4, 4, 4, 4);
    auto* notesField = new QPlainTextEdit(settings_.notes(), card);
    notesField->setFrameShape(QFrame::NoFrame);
    // Without its own fill the viewport lets the card's background and rounded corners show
    // through.
    notesField->viewport()->setAutoFillBackground(false);
    notesField->setFont(pointFont(this, 12));
    notesField->setFixedHeight(52);
    // Tab moves on to the next control instead of inserting a tab character, so the keyboard can
    // leave the editor.
    notesField->setTabChangesFocus(true);
    // Connected after the editor has been given its text, so filling it does not write the notes
    // back. Every later change stores the whole text.
    connect(notesField, &QPlainTextEdit::textChanged, this,
            [this, notesField] { settings_.setNotes(notesField->toPlainText()); });
    cardLayout->addWidget(notesField);
    notes->addWidget(card);
    notes->addWidget(hint(QStringLiteral("Saved into .m4a metadata."), this));
}

void SettingsPopover::addFormatSection(QVBoxLayout* form) {
    // The format of a take cannot change under it.
    QVBoxLayout* format = section(QStringLiteral("Audio Format"), form, this);
    formatRows_ = new QWidget(this);
    auto* rows = new QVBoxLayout(formatRows_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    formats_ = new QButtonGroup(this);
    for (FormatPreset preset : presets::all) {
        auto* radio = new QRadioButton(fromUtf8(presets::displayName(preset)), formatRows_);
        radio->setChecked(settings_.preset() == preset);
        // The preset's integer value serves as the button id. It is cast back when a row is
        // clicked and used to find the row when the preset changes elsewhere.
        formats_->addButton(radio, int(preset));
        auto* row = new QVBoxLayout;
        row->setSpacing(1);
        row->addWidget(radio);
        // The indent is the indicator's width plus the style's gap before the label: with 16 and
        // 6, the detail line starts 22 in, level with the name.
        auto* detail = hint(fromUtf8(presets::detail(preset)), formatRows_);
        // Under the name, not under the round button.
        const int indent = radio->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, radio) +
                           radio->style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, radio);
        detail->setContentsMargins(indent, 0, 0, 0);
        row->addWidget(detail);
        rows->addLayout(row);
    }
    // idClicked comes from user clicks and not from setChecked(), so the update in the next
    // connection does not loop back into setPreset().
    connect(formats_, &QButtonGroup::idClicked, this,
            [this](int id) { settings_.setPreset(static_cast<FormatPreset>(id)); });
    connect(&settings_, &RecorderSettings::presetChanged, this, [this](FormatPreset preset) {
        if (QAbstractButton* button = formats_->button(int(preset)))
            button->setChecked(true);
    });
    // Disabling the container disables every row inside it. The lambda runs once by hand below,
    // because stateChanged reports only later changes and a take may already be running when the
    // popover opens.
    auto idleOnly = [this] { formatRows_->setEnabled(recorder_.state() == RecorderStatus::State::idle); };
    connect(&recorder_, &RecorderStatus::stateChanged, this, idleOnly);
    idleOnly();
    format->addWidget(formatRows_);
}

void SettingsPopover::addPreRollRow(QVBoxLayout* form) {
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    QLabel* title = heading(QStringLiteral("Pre-roll"), this);
    title->setToolTip(QStringLiteral("Each recording begins with up to this much of what was heard before "
                                     "Record was pressed."));
    row->addWidget(title);
    row->addStretch(1);
    // A button group is exclusive by default, which makes these checkable push buttons behave like
    // radio buttons. The id is the number of seconds, so "Off" is simply id 0. If the stored value
    // matches none of the choices, no button starts checked.
    preRolls_ = new QButtonGroup(this);
    for (int seconds : RecorderSettings::preRollChoices) {
        // Side by side, like the segments of one control.
        auto* choice =
            new QPushButton(seconds == 0 ? QStringLiteral("Off") : QStringLiteral("%1 s").arg(seconds), this);
        choice->setCheckable(true);
        choice->setChecked(settings_.preRollSeconds() == seconds);
        choice->setFont(pointFont(this, 10));
        choice->setMinimumWidth(0);
        choice->setStyleSheet(QStringLiteral("QPushButton { padding: 2px 8px; }"));
        preRolls_->addButton(choice, seconds);
        row->addWidget(choice);
    }
    connect(preRolls_, &QButtonGroup::idClicked, &settings_,
            [this](int seconds) { settings_.setPreRollSeconds(seconds); });
    // A value without a button of its own leaves the current selection as it is.
    connect(&settings_, &RecorderSettings::preRollSecondsChanged, this, [this](int seconds) {
        if (QAbstractButton* choice = preRolls_->button(seconds))
            choice->setChecked(true);
    });
    form->addLayout(row);
}

void SettingsPopover::addFolderSection(QVBoxLayout* form) {
    QVBoxLayout* folder = section(QStringLiteral("Output Folder"), form, this);
    auto* pathRow = new QHBoxLayout;
    pathRow->setSpacing(6);
    folderIcon_ = new QLabel(this);
    folderIcon_->setFixedSize(16, 16);
    // The only place folderLabel_ is assigned. refreshFolder() casts it back to ElidedLabel, so
    // the label must keep this type.
    folderLabel_ = new ElidedLabel(this);
    folderLabel_->setFont(pointFont(this, 11));
    choose_ = new QPushButton(QStringLiteral("Choose…"), this);
    choose_->setFont(pointFont(this, 10));
    connect(choose_, &QPushButton::clicked, this, &SettingsPopover::chooseFolder);
    pathRow->addWidget(folderIcon_);
    pathRow->addWidget(folderLabel_, 1);
    pathRow->addSpacing(4);
    pathRow->addWidget(choose_);
    folder->addLayout(pathRow);
    auto* linkRow = new QHBoxLayout;
    linkRow->setSpacing(10);
    auto* show = linkButton(QStringLiteral("Show in Files"), this);
    connect(show, &QPushButton::clicked, this, [this] {
        settings_.ensureOutputFolder();
        // fromLocalFile() treats the path as a plain file name, so characters such as # or ? stay
        // part of it instead of being read as URL syntax.
        QDesktopServices::openUrl(QUrl::fromLocalFile(settings_.outputFolder()));
    });
    useDefault_ = linkButton(QStringLiteral("Use Default"), this);
    connect(useDefault_, &QPushButton::clicked, this,
            [this] { settings_.setOutputFolder(RecorderSettings::defaultOutputFolder()); });
    linkRow->addWidget(show);
    linkRow->addWidget(useDefault_);
    linkRow->addStretch(1);
    folder->addLayout(linkRow);
    // Every folder change, from the chooser, "Use Default" or elsewhere, reaches the display
    // through this one signal. The direct call below covers the initial state.
    connect(&settings_, &RecorderSettings::outputFolderChanged, this, &SettingsPopover::refreshFolder);
    refreshFolder();
}

void SettingsPopover::addWindowSection(QVBoxLayout* form) {
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    form->addWidget(divider);

    auto* onTop = new QCheckBox(QStringLiteral("Keep window on top"), this);
    onTop->setChecked(settings_.alwaysOnTop());
    // toggled also fires when code changes the box, so the two connections feed each other. The
    // loop ends because setChecked() with the current value emits nothing.
    connect(onTop, &QCheckBox::toggled, &settings_, &RecorderSettings::setAlwaysOnTop);
    connect(&settings_, &RecorderSettings::alwaysOnTopChanged, onTop, &QCheckBox::setChecked);
    form->addWidget(onTop);
}

// With home "/home/me", "/home/me/Music" becomes "~/Music". The slash in the prefix test keeps
// "/home/mel/Music" unchanged. An empty home is turned away first, as its prefix would be just "/"
// and would turn "/mnt/x" into "~/mnt/x".
QString SettingsPopover::abbreviatedPath(const QString& path, const QString& home) {
    if (home.isEmpty() || home == QStringLiteral("/"))
        return path;
    if (path == home)
        return QStringLiteral("~");
    if (path.startsWith(home + QLatin1Char('/')))
        return QLatin1Char('~') + path.mid(home.size());
    return path;
}

void SettingsPopover::refreshFolder() {
    const QString path = settings_.outputFolder();
    // The style's standard directory icon stands in when the icon theme has no "folder".
    QIcon icon = QIcon::fromTheme(QStringLiteral("folder"), style()->standardIcon(QStyle::SP_DirIcon));
    folderIcon_->setPixmap(icon.pixmap(QSize(16, 16), devicePixelRatioF()));
    static_cast<ElidedLabel*>(folderLabel_)->setFullText(abbreviatedPath(path, QDir::homePath()));
    folderLabel_->setToolTip(path);
    // The link is shown only when it would change something. Cleaning both paths keeps a trailing
    // slash or a "." step from counting as a difference.
    useDefault_->setVisible(QDir::cleanPath(path) !=
                            QDir::cleanPath(RecorderSettings::defaultOutputFolder()));
}

void SettingsPopover::chooseFolder() {
    // A modal dialog and a popup do not mix: step aside while the dialog runs.
    QPointer<SettingsPopover> self(this);
    // The dialog is parented to the anchor's window, or else to the popover's parent, since the
    // popover itself is about to be hidden.
    QWidget* owner = anchor_ ? anchor_->window() : parentWidget();
    hide();
    const std::optional<QString> chosen = chooser_(owner, settings_.outputFolder());
    if (!self)
        return;
    // A cancelled or empty choice leaves the setting alone, and the popover reappears either way.
    // Cleaning stores "/a/b/../c/" as "/a/c".
    if (chosen && !chosen->isEmpty())
        settings_.setOutputFolder(QDir::cleanPath(*chosen));
    popUp();
}

void SettingsPopover::popUp() {
    // The size must be settled first, because centring and clamping below both use width() and
    // height().
    adjustSize();
    QPoint at;
    QScreen* screen = nullptr;
    if (anchor_) {
        const QPoint bottom = anchor_->mapToGlobal(QPoint(anchor_->width() / 2, anchor_->height()));
        // Centred under the anchor with a gap of 2: a bottom centre at x 500 and a width of 300
        // put the left edge at 350.
        at = QPoint(bottom.x() - width() / 2, bottom.y() + 2);
        screen = anchor_->screen();
    } else if (parentWidget()) {
        at = parentWidget()->mapToGlobal(QPoint(0, 0));
        screen = parentWidget()->screen();
    }
    if (screen) {
        const QRect area = screen->availableGeometry();
        // On an area from 0 to 1919, a popover 300 wide starts at 1619 at most. The inner max
        // matters when the popover is larger than the screen: std::clamp needs its upper bound no
        // lower than its lower one, and the popover then sits at the area's left or top edge.
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height())));
    }
    move(at);
    show();
}

void SettingsPopover::mousePressEvent(QMouseEvent* event) {
    // A click on the settings button while open only closes: without this the
    // press would be handed on to the button, which would open a new popover.
    if (anchor_ && !rect().contains(event->position().toPoint())) {
        // The anchor belongs to another window, so the point goes through global coordinates to be
        // tested against the anchor's own rectangle.
        const QPoint local = anchor_->mapFromGlobal(event->globalPosition().toPoint());
        if (anchor_->rect().contains(local))
            setAttribute(Qt::WA_NoMouseReplay);
    }
    // The base handler closes a popup pressed outside its bounds, so the attribute is set before
    // this call.
    QFrame::mousePressEvent(event);
}

} // namespace mavolin
