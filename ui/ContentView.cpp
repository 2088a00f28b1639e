/*
 * Builds the recorder's main panel and keeps it in step with the recorder status, the source
 * catalog and the settings. Construction creates the controls, places them by size, connects the
 * model signals and then pulls the state in through refresh(). From then on data runs in a ring: a
 * control calls the recorder or writes a setting, the model signals a change, and a refresh method
 * reads the model back into the controls. A half-second clock drives the blinking, and
 * ensureSelection() repairs the source selection while the recorder is idle. The metal background
 * is cached for one pixel ratio.
 */
#include "ui/ContentView.h"

#include "control/AudioRecorderManager.h"
#include "control/RecorderSettings.h"
#include "sources/SourceCatalog.h"
#include "ui/BrandTitle.h"
#include "ui/PanelParts.h"
#include "ui/SettingsPopover.h"
#include "ui/TransportKey.h"
#include "ui/hardware/BrushedMetal.h"
#include "ui/hardware/ButtonStyles.h"
#include "ui/hardware/Engraved.h"
#include "ui/hardware/Palette.h"
#include "ui/hardware/Screw.h"
#include "ui/hardware/Symbols.h"
#include "ui/meter/VUMeterView.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cmath>
#include <memory>

namespace mavolin {

namespace {

// The panel's geometry in points: an upper faceplate of 160 over a transport deck of 80.
constexpr double faceplateHeight = 160;
constexpr double deckTop = faceplateHeight;
// Comes to 16.5, so positions taken from it can end in a half; snap() settles those.
constexpr double topBarMiddle = 3 + (30 - 3) / 2.0; // the bar's content is padded 3 from the top
constexpr QRectF meterFrame{45, 30, 270, 88};
// The meter ends at 118; a gap of 4 and half of a 34-point row give 139.
constexpr double sourceRowMiddle = 30 + 88 + 4 + 34 / 2.0;
constexpr double rowSpacing = 7;
// 160 + 2 + 39 = 201, the line on which the record key, the timer and the Files key are centred.
constexpr double deckMiddle = deckTop + 2 + (80 - 2) / 2.0; // the deck's row is padded 2 from the top
const FontSpec sourceLabelFont{9, QFont::ExtraBold, 0.8};

int snap(double v) {
    return int(std::floor(v + 0.5));
}

// Moves a widget whose drawing starts `inset` points inside it so that the drawing lands at `topLeft`.
void place(QWidget* widget, QPointF topLeft, double inset) {
    widget->move(snap(topLeft.x() - inset), snap(topLeft.y() - inset));
}

// Uses the widget's current size, so the widget must have its final size before this is called.
// Margins cancel out as long as they are equal on opposite sides.
void centre(QWidget* widget, QPointF centre) {
    widget->move(snap(centre.x() - widget->width() / 2.0), snap(centre.y() - widget->height() / 2.0));
}

// A menu icon drawn from one of the panel's symbols, in the menu's text colour.
QIcon symbolIcon(const QString& symbol, const QColor& color) {
    // The pixmap holds 32 × 32 pixels but is drawn in 16 × 16 points: the ratio is set before the
    // painter opens, so the path and its shift of 8, 8 are in points.
    constexpr int side = 16;
    constexpr double ratio = 2.0;
    QPixmap pixmap(int(side * ratio), int(side * ratio));
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(symbolPath(symbol, 15).translated(side / 2.0, side / 2.0), color);
    return QIcon(pixmap);
}

// The recorder's state as the panel's parts show it.
TakePhase takePhase(RecorderStatus::State state) {
    // There is no default case, so a compiler can warn when a state is added. Starting and
    // stopping leave the switch and become busy, as would a value outside the enumeration.
    switch (state) {
    case RecorderStatus::State::idle:
        return TakePhase::idle;
    case RecorderStatus::State::recording:
        return TakePhase::recording;
    case RecorderStatus::State::paused:
        return TakePhase::paused;
    case RecorderStatus::State::starting:
    case RecorderStatus::State::stopping:
        break;
    }
    return TakePhase::busy;
}

} // namespace

// The live panel shows the recorder's own status; the other constructor does all the work.
ContentView::ContentView(RecorderSettings& settings, SourceCatalog& catalog, AudioRecorderManager& recorder,
                         QWidget* parent, Clock clock)
    : ContentView(settings, catalog, recorder, recorder.status(), parent, std::move(clock)) {}

// The models and the status are held by reference and must outlive the panel. clock_ is declared
// before timerClock_, so it is already initialised when timerClock_ copies it.
ContentView::ContentView(RecorderSettings& settings, SourceCatalog& catalog, AudioRecorderManager& recorder,
                         const RecorderStatus& status, QWidget* parent, Clock clock)
    : QWidget(parent), settings_(settings), catalog_(catalog), recorder_(recorder), status_(status),
      clock_(std::move(clock)), timerClock_(clock_, this), markerFlash_(0.0, this) {
    setFixedSize(panelSize);
    // Tells Qt not to clear the widget before painting, which obliges paintEvent to cover the
    // whole rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The order matters: the layout reads the sizes of the finished controls, the connections use
    // them as receivers, and refresh() dereferences them without checks.
    buildControls();
    layoutControls();
    // Remembers the starting ids, so that a first catalog signal with the same list does not count
    // as a change in sourcesChanged(). The selection itself is not repaired here but when the
    // panel is first shown.
    for (const AudioSource& source : catalog_.allSources())
        sourceIDs_.append(source.id);
    connectModels();
    refresh();
    // The tick drives both blinks, which have to move on even while no model reports a change.
    connect(&timerClock_, &HalfSecondClock::tick, this, &ContentView::refreshTimer);
    connect(&timerClock_, &HalfSecondClock::tick, this, &ContentView::refreshVoipLamp);
    timerClock_.start();
    // Picks up a message that was set before errorMessageChanged was connected.
    presentError();
}

ContentView::~ContentView() = default;

void ContentView::buildControls() {
    brand_ = new BrandTitle(this, clock_);
    brand_->resize(brand_->sizeHint());

    settingsButton_ = new MetalButton(MetalButton::Look::light, {22, 20}, {}, this);
    // The painter gets the button's rectangle and centres the symbol in it, so the drawing does
    // not depend on the button's margin.
    settingsButton_->setLabelPainter([](QPainter& p, const QRectF& r) {
        p.fillPath(symbolPath(QStringLiteral("gearshape.fill"), 11).translated(r.center()),
                   Palette::white(0.28));
    });
    settingsButton_->setToolTip(QStringLiteral("Settings"));
    settingsButton_->setAccessibleName(QStringLiteral("Settings"));
    connect(settingsButton_, &QAbstractButton::clicked, this, &ContentView::toggleSettings);

    meter_ = new VUMeterView(recorder_.meter().get(), this, clock_);
    // The meter widget is larger than its window in the panel; layoutControls() takes the
    // difference off again through VUMeterView::outset.
    meter_->resize(VUMeterView::sizeFor(meterFrame.size()));

    sourcePill_ = new SourcePill(this);
    sourcePill_->setToolTip(QStringLiteral("Choose the application or input device to record"));
    connect(sourcePill_, &QAbstractButton::clicked, this, &ContentView::showSourceMenu);

    voip_ = new VoipControl(this);
    connect(voip_->hardwareSwitch(), &HardwareSwitch::userToggled, this,
            [this](bool on) { settings_.setVoipEnabled(on); });

    recordButton_ = new RecordButton(60, this, clock_);
    // The key has two meanings, start from idle and resume from paused. Other states are ignored
    // here too, although refresh() disables the key in them, so a click that slips in during a
    // change of state does nothing.
    connect(recordButton_, &QAbstractButton::clicked, this, [this] {
        switch (status_.state()) {
        case RecorderStatus::State::idle:
            recorder_.start(settings_, catalog_);
            break;
        case RecorderStatus::State::paused:
            recorder_.resume();
            break;
        default:
            break;
        }
    });

    pauseKey_ = new TransportKey(
        QStringLiteral("pause.fill"), QStringLiteral("PAUSE"), Palette::amber(),
        [this] {
            // The status is read at the moment of the press, not when the key is built, so one
            // callback serves both directions. While starting or stopping it does nothing.
            if (status_.state() == RecorderStatus::State::paused)
                recorder_.resume();
            else if (status_.state() == RecorderStatus::State::recording)
                recorder_.pause();
        },
        this);
    pauseKey_->setToolTip(QStringLiteral("Pause / resume (Ctrl+P)"));
    stopKey_ = new TransportKey(
        QStringLiteral("stop.fill"), QStringLiteral("STOP"), Palette::recRed(), [this] { recorder_.stop(); },
        this);
    stopKey_->setToolTip(QStringLiteral("Stop and save the recording (Ctrl+.)"));

    timer_ = new TimerReadout(this);

    notice_ = new NoticeLine(this);
    // refresh() does not touch the notice, so the value present at construction has to be handed
    // over here; later ones arrive through noticeChanged.
    notice_->setNotice(status_.notice());

    filesButton_ = new MetalButton(MetalButton::Look::dark, {66, 26}, {}, this);
    filesButton_->setLabelPainter([](QPainter& p, const QRectF& r) {
        const QPainterPath glass = symbolPath(QStringLiteral("magnifyingglass"), 10);
        const FontSpec font{11, QFont::Medium};
        const double glassWidth = glass.boundingRect().width();
        const double textWidth = textSize(QStringLiteral("Files"), font).width();
        // Glass, a gap of 4 and the word are centred as one row. With a glass of 10 and a word of
        // 26 the row is 40 wide and starts 20 left of the middle. Both shapes are placed by their
        // centres, hence the half widths below.
        const double left = r.center().x() - (glassWidth + 4 + textWidth) / 2;
        QPainterPath row = glass.translated(left + glassWidth / 2, r.center().y());
        row.addPath(centredText(QStringLiteral("Files"), font,
                                QPointF(left + glassWidth + 4 + textWidth / 2, r.center().y())));
        p.fillPath(row, Palette::white(0.86));
    });
    filesButton_->setToolTip(QStringLiteral("Show the last recording in the file manager"));
    filesButton_->setAccessibleName(QStringLiteral("Files"));
    connect(filesButton_, &QAbstractButton::clicked, this, [this] { recorder_.revealLastRecording(); });

    // The record key's glow and the VoIP control's margin reach over their
    // neighbours: keep them underneath, so the pill and keys get their clicks.
    voip_->lower();
    // Lowered last, so it ends at the very bottom, with the VoIP control directly above it.
    recordButton_->lower();
}

// Positions refer to what is drawn, not to the widgets' rectangles: place() takes off each
// widget's margin. Sizes are read but, apart from the notice's width, not set, so this runs after
// buildControls().
void ContentView::layoutControls() {
    centre(brand_, {width() / 2.0, topBarMiddle});
    // The bar's trailing row: settings button, 7, a 9-point screw, 9 from the edge.
    const double screwLeft = width() - 9 - 9;
    // On the 360-point panel the screw starts at 342 and the button at 313.
    place(settingsButton_, {screwLeft - 7 - 22, topBarMiddle - 10}, MetalButton::shadowMargin);
    place(meter_, meterFrame.topLeft(), VUMeterView::outset);

    // The source row is as wide as its content and centred under the meter.
    const double labelWidth = textSize(QStringLiteral("SOURCE"), sourceLabelFont).width();
    // The control's margins are taken off, so that the row is centred by what can be seen.
    const double voipWidth = voip_->width() - 2.0 * HardwareSwitch::margin;
    const double rowWidth = labelWidth + rowSpacing + SourcePill::pillSize.width() + rowSpacing + voipWidth;
    const double rowLeft = (width() - rowWidth) / 2;
    // Kept for background(), which paints the word SOURCE itself instead of using a label widget.
    // Both must measure it with the same font, or the word moves away from the pill.
    sourceLabelRight_ = rowLeft + labelWidth;
    const double pillLeft = sourceLabelRight_ + rowSpacing;
    place(sourcePill_, {pillLeft, sourceRowMiddle - SourcePill::pillSize.height() / 2}, SourcePill::margin);
    const double voipHeight = voip_->height() - 2.0 * HardwareSwitch::margin;
    place(voip_, {pillLeft + SourcePill::pillSize.width() + rowSpacing, sourceRowMiddle - voipHeight / 2},
          HardwareSwitch::margin);

    // The deck's row: record key 18 in, the two keys 10 after it, the timer
    // centred in what is left, the Files key 16 from the edge.
    centre(recordButton_, {18 + 30, deckMiddle});
    // The record key is 60 wide from 18, so the keys start at 88.
    const double keysLeft = 18 + 60 + 10;
    // Two keys of 24 and a gap of 5 make 53; 201 - 26.5 = 174.5 goes down to 174. Flooring once
    // for both keeps their distance at exactly 29, with the stop key at 203.
    const double keysTop = std::floor(deckMiddle - (2 * 24 + 5) / 2.0);
    place(pauseKey_, {keysLeft, keysTop}, MetalButton::shadowMargin);
    place(stopKey_, {keysLeft, keysTop + 24 + 5}, MetalButton::shadowMargin);
    const double filesLeft = width() - 16 - 66;
    place(filesButton_, {filesLeft, deckMiddle - 13}, MetalButton::shadowMargin);
    const double keysRight = keysLeft + 50;
    // The space between the keys and the Files key runs from 138 to 278; half of what the timer
    // leaves free goes on either side.
    const double timerLeft = keysRight + (filesLeft - keysRight - TimerReadout::frameSize.width()) / 2;
    place(timer_, {timerLeft, deckMiddle - TimerReadout::frameSize.height() / 2}, TimerReadout::margin);

    // Over the foot of the meter window, clear of its bezel.
    notice_->setFixedWidth(int(meterFrame.width()) - 2 * 8);
    // The strip is 254 wide from 53 and its lower edge lies at 112, 6 above the foot of the meter
    // window.
    place(notice_, {meterFrame.left() + 8, meterFrame.bottom() - 6 - NoticeLine::stripHeight}, 0);
    // The strip overlaps the meter, so it has to be above it in the stacking order.
    notice_->raise();
}

void ContentView::connectModels() {
    using State = RecorderStatus::State;
    // The selection is repaired before refresh(), so the pill shows the repaired source at once.
    connect(&status_, &RecorderStatus::stateChanged, this, [this](State state) {
        // A chosen source that came back during a take is taken up after it.
        if (state == State::idle)
            ensureSelection();
        refresh();
    });
    connect(&status_, &RecorderStatus::elapsedChanged, this, &ContentView::refreshTimer);
    connect(&status_, &RecorderStatus::lastRecordingPathChanged, this, &ContentView::refresh);
    connect(&status_, &RecorderStatus::isMonitoringChanged, this, &ContentView::refresh);
    connect(&status_, &RecorderStatus::debugNeedlePositionChanged, this, &ContentView::refresh);
    connect(&status_, &RecorderStatus::errorMessageChanged, this, &ContentView::presentError);
    // The notice goes straight to its widget and needs no full refresh.
    connect(&status_, &RecorderStatus::noticeChanged, notice_, &NoticeLine::setNotice);
    connect(&status_, &RecorderStatus::oneSidedCallChanged, this, &ContentView::refreshVoipLamp);
    // A marker brightens the timer for about 0.3 s; the count only grows within a take.
    markerFlash_.setClock(clock_);
    // The animated value knows nothing of the timer; each change is passed on as the strength of
    // the flash.
    connect(&markerFlash_, &AnimatedValue::changed, this, [this] { timer_->setFlash(markerFlash_.value()); });
    // A count of zero is the reset between takes and must not flash.
    connect(&status_, &RecorderStatus::markerCountChanged, this, [this](int count) {
        if (count <= 0)
            return;
        // Jumps back to full first, so a second marker during the fade flares as brightly as the
        // first.
        markerFlash_.setImmediately(1.0);
        markerFlash_.easeTo(0.0, 0.3, QEasingCurve::InQuad);
    });

    connect(&catalog_, &SourceCatalog::applicationsChanged, this, &ContentView::sourcesChanged);
    connect(&catalog_, &SourceCatalog::devicesChanged, this, &ContentView::sourcesChanged);
    // Runs even when the list of ids is unchanged, because ensureSelection() holds back its
    // fallback until the catalog is listed.
    connect(&catalog_, &SourceCatalog::listedChanged, this, [this] {
        ensureSelection();
        recorder_.updateMonitoring();
        refresh();
    });
    connect(&catalog_, &SourceCatalog::defaultDeviceUIDChanged, this, [this] {
        recorder_.updateMonitoring();
        refresh();
    });

    // This handler does not call ensureSelection(), so a selection written by ensureSelection()
    // cannot send it round in a loop.
    connect(&settings_, &RecorderSettings::selectedSourceIDChanged, this, [this] {
        refresh();
        recorder_.updateMonitoring();
    });
    connect(&settings_, &RecorderSettings::voipEnabledChanged, this, [this] {
        refresh();
        recorder_.updateMonitoring();
    });
}

// Compares the ids in order, so a mere reordering also counts as a change. That costs little,
// since ensureSelection() keeps a selection that is still present.
void ContentView::sourcesChanged() {
    QStringList ids;
    for (const AudioSource& source : catalog_.allSources())
        ids.append(source.id);
    // Names and icons change without touching the selection; only the ids matter.
    if (ids != sourceIDs_) {
        // Stored before the repair, so that a further signal arriving during it is compared with
        // the new list.
        sourceIDs_ = ids;
        ensureSelection();
        recorder_.updateMonitoring();
    }
    refresh();
}

// Decides in a fixed order: a present choice wins, then a present selection stays, then a fallback
// is looked for. The fallback is the default input device, else the first device, else the first
// application, else nothing.
void ContentView::ensureSelection() {
    // The selection never changes under a running take.
    if (status_.state() != RecorderStatus::State::idle)
        return;
    // The user's choice comes back as soon as its source does.
    const std::optional<QString>& chosen = settings_.chosenSourceID();
    if (catalog_.source(chosen)) {
        settings_.setStandInSourceID(std::nullopt);
        return;
    }
    // Until a server has listed its devices, the fallback cannot know them.
    if (!catalog_.isListed())
        return;
    if (catalog_.source(settings_.selectedSourceID()))
        return; // the stand-in is still there: no need to move
    std::optional<QString> fallback;
    // The catalog is asked for this id before it is used, so a default device that is absent from
    // the lists leads on to the first listed device.
    const QString defaultID = QString(kDeviceSourcePrefix) + catalog_.defaultDeviceUID().value_or(QString());
    if (catalog_.source(defaultID) && catalog_.source(defaultID)->isDevice())
        fallback = defaultID;
    else if (!catalog_.devices().isEmpty())
        fallback = catalog_.devices().front().id;
    else if (!catalog_.applications().isEmpty())
        fallback = catalog_.applications().front().id;
    // With nothing chosen yet the fallback becomes the choice; a choice the
    // user made is only stood in for while its source is away.
    if (chosen)
        settings_.setStandInSourceID(fallback);
    else
        settings_.setSelectedSourceID(fallback);
}

double ContentView::timerBrightness(TakePhase phase, double t) {
    // Half seconds are counted and the odd ones are dark: t = 0.7 gives floor(1.4) = 1 and 0.12,
    // while t = 1.2 gives 2 and the normal brightness. Comparing with 0 also covers negative
    // times, where the remainder is -1.
    if (phase == TakePhase::paused && static_cast<long long>(std::floor(2.0 * t)) % 2 != 0)
        return 0.12;
    return hasActiveTake(phase) ? 1.0 : 0.55;
}

// Called for a new elapsed time, for each half-second tick and by refresh(); the readout drops
// values it already shows, so the overlap causes no extra painting.
void ContentView::refreshTimer() {
    timer_->setText(status_.elapsedString());
    timer_->setBrightness(timerBrightness(takePhase(status_.state()), clock_()));
}

// Uses the same half seconds as timerBrightness(), so with one clock the lamp and a paused timer
// go dark together.
bool ContentView::voipLampDark(bool oneSidedCall, double t) {
    return oneSidedCall && static_cast<long long>(std::floor(2.0 * t)) % 2 != 0;
}

void ContentView::refreshVoipLamp() {
    voip_->hardwareSwitch()->setBlinkDark(voipLampDark(status_.oneSidedCall(), clock_()));
}

// Reads everything anew instead of tracking what changed, so it can be called from any signal and
// in any order. It writes to the controls and not to the models.
void ContentView::refresh() {
    using State = RecorderStatus::State;
    const State state = status_.state();
    const bool active = status_.hasActiveTake();
    const std::optional<AudioSource> selected = catalog_.source(settings_.selectedSourceID());
    // With no source selected this is false, which also dims and disables the VoIP switch.
    const bool application = selected && selected->isApplication();

    const TakePhase phase = takePhase(state);
    brand_->setPhase(phase);

    meter_->setRecording(active);
    // The needle is also live before a take, while the source is being monitored.
    meter_->setLive(active || status_.isMonitoring());
    meter_->setFrozenPosition(status_.debugNeedlePosition());

    sourcePill_->setSource(selected);
    sourcePill_->setEnabled(state == State::idle);

    voip_->setGroupOpacity(application ? 1.0 : VoipControl::dimmedOpacity);
    HardwareSwitch* voipSwitch = voip_->hardwareSwitch();
    // The mix can be switched only for an application and only while idle, so it stays fixed
    // during a take. Its on state is shown even when disabled, so the setting is not lost from
    // view.
    voipSwitch->setEnabled(application && state == State::idle);
    voipSwitch->setActive(application);
    voipSwitch->setOn(settings_.voipEnabled());
    refreshVoipLamp();

    recordButton_->setPhase(phase);
    // These two states must match the ones the click handler in buildControls() acts on.
    recordButton_->setEnabled(state == State::idle || state == State::paused);
    recordButton_->setToolTip(state == State::paused ? QStringLiteral("Resume recording (Ctrl+R)")
                                                     : QStringLiteral("Start recording (Ctrl+R)"));

    pauseKey_->setLit(state == State::paused);
    pauseKey_->setEnabled(active);
    stopKey_->setEnabled(active);
    filesButton_->setEnabled(status_.lastRecordingPath().has_value());

    refreshTimer();
}

void ContentView::settle() {
    brand_->settle();
    meter_->settle();
    voip_->hardwareSwitch()->settle();
    recordButton_->settle();
    // The flash eases towards 0, so finishing it leaves the timer without a flare.
    markerFlash_.finish();
}

QMenu* ContentView::buildSourceMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    // Section headers count as separators for QMenu. The second one follows a plain separator, and
    // collapsing would merge neighbours like these.
    menu->setSeparatorsCollapsible(false);
    const std::optional<QString> selected = settings_.selectedSourceID();
    auto addSources = [&](const QList<AudioSource>& sources, const QString& header, const QString& empty) {
        // The first section gets no line above it.
        if (!menu->isEmpty())
            menu->addSeparator();
        menu->addSection(header);
        if (sources.isEmpty()) {
            // An empty list still leaves a greyed line under its header, so the section does not
            // look broken.
            menu->addAction(empty)->setEnabled(false);
            return;
        }
        for (const AudioSource& source : sources) {
            QAction* item = menu->addAction(source.icon, source.name);
            item->setCheckable(true);
            item->setChecked(selected && *selected == source.id);
            item->setData(source.id);
            // Copied for the callback, because the loop's reference is gone by the time the item
            // is chosen.
            const QString id = source.id;
            connect(item, &QAction::triggered, this, [this, id] { settings_.setSelectedSourceID(id); });
        }
    };
    addSources(catalog_.applications(), QStringLiteral("Applications"),
               QStringLiteral("No running applications"));
    addSources(catalog_.devices(), QStringLiteral("Input Devices"), QStringLiteral("No input devices"));
    menu->addSeparator();
    const QIcon refreshIcon =
        QIcon::fromTheme(QStringLiteral("view-refresh"), symbolIcon(QStringLiteral("arrow.clockwise"),
                                                                    menu->palette().color(QPalette::Text)));
    QAction* refreshItem = menu->addAction(refreshIcon, QStringLiteral("Refresh Sources"));
    connect(refreshItem, &QAction::triggered, &catalog_, [this] { catalog_.refresh(); });
    return menu;
}

// Starts a refresh and a 250 ms timer with the same callback, and the first to finish opens the
// menu. A reply after 80 ms opens it then and the timer finds the work done; a reply after 400 ms
// comes second and opens nothing.
void ContentView::showSourceMenu() {
    if (menuOpening_)
        return;
    // Further clicks during the wait are dropped, so they cannot stack up several menus.
    menuOpening_ = true;
    // The menu opens where the click was, with the lists the server confirms.
    // A server that takes longer than a glance does not hold it up: it then
    // opens with the lists the catalog keeps current from the server's events.
    const QPoint at = QCursor::pos();
    // The refresh may finish after the panel has been destroyed; this pointer is then null and the
    // callback stops. The flag is shared because the refresh and the timer hold separate copies of
    // the callback.
    QPointer<ContentView> self(this);
    auto opened = std::make_shared<bool>(false); // by the refresh or by the time limit, whichever comes first
    auto open = [self, at, opened] {
        if (*opened || !self)
            return;
        *opened = true;
        // Cleared before the menu is built, so the next click can start a new round.
        self->menuOpening_ = false;
        QMenu* menu = self->buildSourceMenu(self);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        // popup() returns at once, where exec() would hold this callback until the menu closed;
        // the menu deletes itself on closing.
        menu->popup(at);
    };
    catalog_.refresh().then(open);
    QTimer::singleShot(kSourceMenuWaitMs, this, open);
}

// Keeps at most one alert: a new message opens it, a further one replaces its text, and a cleared
// one closes it. alert_ turns null by itself once the alert is deleted.
void ContentView::presentError() {
    const std::optional<QString>& message = status_.errorMessage();
    if (!message) {
        // Cleared elsewhere: the alert has nothing left to say.
        if (alert_)
            alert_->done(QMessageBox::Cancel);
        return;
    }
    if (alert_) {
        alert_->setText(*message);
        return;
    }
    alert_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("MAVOLIN"), *message, QMessageBox::NoButton,
                             this);
    alert_->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    alert_->setAttribute(Qt::WA_DeleteOnClose);
    // However the alert goes (button, Escape, window close), the message goes with it.
    connect(alert_, &QDialog::finished, this, [this] {
        // When the alert closes because the message is already gone, there is nothing to clear,
        // and the check ends the round between message and alert here.
        if (status_.errorMessage())
            recorder_.setErrorMessage(std::nullopt);
    });
    // open() shows the alert without a nested event loop, so the panel's signals and clock keep
    // running.
    alert_->open();
}

void ContentView::toggleSettings() {
    // A second click on the button closes the popover, whereas showSettings() brings a visible one
    // to the front.
    if (popover_ && popover_->isVisible()) {
        popover_->close();
        return;
    }
    showSettings();
}

void ContentView::showSettings() {
    if (popover_ && popover_->isVisible()) {
        popover_->raise();
        return;
    }
    // A hidden popover is not shown again; a new one takes its place in popover_.
    popover_ = new SettingsPopover(settings_, status_, this);
    popover_->setAnchor(settingsButton_);
    popover_->popUp();
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Later shows, such as after minimising, leave the selection to the catalog's signals.
    if (!shownOnce_) {
        shownOnce_ = true;
        ensureSelection();
    }
}

void ContentView::mousePressEvent(QMouseEvent* event) {
    // The panel has no title bar of its own look: its bare metal moves the window.
    if (event->button() == Qt::LeftButton) {
        // There is no native handle before the window has been created; the press then takes the
        // normal path. Presses that a child control accepts do not arrive here.
        if (QWindow* handle = window()->windowHandle()) {
            handle->startSystemMove();
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

// The panel has a fixed size, so the pixel ratio is the only thing that makes the picture stale.
// Moving to a screen with another ratio rebuilds it once.
const QImage& ContentView::background(double ratio) {
    if (!background_.isNull() && background_.devicePixelRatio() == ratio)
        return background_;
    const double w = width();
    // At a ratio of 1.5 this is 540 × 360 pixels. Rounding up keeps the last row and column
    // covered when the product is not whole.
    background_ = QImage(QSize(int(std::ceil(w * ratio)), int(std::ceil(height() * ratio))),
                         QImage::Format_ARGB32_Premultiplied);
    background_.setDevicePixelRatio(ratio);
    QPainter p(&background_);
    p.setRenderHint(QPainter::Antialiasing);

    p.drawImage(QPointF(0, 0),
                BrushedMetal{Palette::champagneTop(), Palette::champagneBottom(), 7, 1.0}.render(
                    {w, faceplateHeight}, ratio));
    p.drawImage(QPointF(0, deckTop),
                BrushedMetal{Palette::charcoalTop(), Palette::charcoalBottom(), 11, 0.55}.render(
                    {w, height() - deckTop}, ratio));
    // The seam: a dark line above a faint bright one.
    p.fillRect(QRectF(0, deckTop, w, 1), Palette::white(0, 0.75));
    // The seam takes two points of the deck, 160 and 161, and is drawn after both metals so that
    // it lies on top.
    p.fillRect(QRectF(0, deckTop + 1, w, 1), Palette::white(1, 0.14));

    const double labelWidth = textSize(QStringLiteral("SOURCE"), sourceLabelFont).width();
    // The word ends at the edge that layoutControls() stored, so the layout has to run before the
    // first painting.
    drawEngraved(p,
                 centredText(QStringLiteral("SOURCE"), sourceLabelFont,
                             QPointF(sourceLabelRight_ - labelWidth / 2, sourceRowMiddle)),
                 Palette::engrave());

    // Centred at 346.5, 16.5: the 9-point place from 342 that layoutControls() keeps free beside
    // the settings button. Move both together.
    Screw{9, 50}.paint(p, {w - 9 - 4.5, topBarMiddle});
    Screw{9, 20}.paint(p, {12 + 4.5, faceplateHeight / 2 + 6});
    Screw{9, 70}.paint(p, {w - 12 - 4.5, faceplateHeight / 2 + 6});
    Screw{9, 10}.paint(p, {6 + 4.5, height() - 6 - 4.5});
    Screw{9, 80}.paint(p, {w - 6 - 4.5, height() - 6 - 4.5});
    return background_;
}

void ContentView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // One image copy per repaint, which keeps the frequent repaints of animated controls over the
    // metal cheap.
    p.drawImage(QRectF(rect()), background(pixelRatio(p)));
}

} // namespace mavolin
