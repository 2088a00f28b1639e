#pragma once

#include "core/Clock.h"
#include "ui/SettingsPopover.h"
#include "ui/hardware/Motion.h"
#include "ui/hardware/TakePhase.h"

#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>

class QMenu;

namespace mavolin {

class AudioRecorderManager;
class BrandTitle;
class MetalButton;
class RecordButton;
class RecorderSettings;
class RecorderStatus;
class SourceCatalog;
class SourcePill;
class TimerReadout;
class NoticeLine;
class TransportKey;
class VoipControl;
class VUMeterView;

// The whole main window: a 360 × 240 panel drawn as studio hardware. It owns
// no recording logic: each control calls one operation of the recorder or the
// catalog or writes one setting; the panel keeps the controls' enabling in
// step with the models, repairs the source selection and presents errors.
// Main thread only.
class ContentView : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize panelSize{360, 240};

    ContentView(RecorderSettings& settings, SourceCatalog& catalog, AudioRecorderManager& recorder,
                QWidget* parent = nullptr, Clock clock = systemClock());
    // Shows `status` (a posed one, for pictures and tests) while the controls still drive `recorder`.
    ContentView(RecorderSettings& settings, SourceCatalog& catalog, AudioRecorderManager& recorder,
                const RecorderStatus& status, QWidget* parent = nullptr, Clock clock = systemClock());
    ~ContentView() override;

    // Shows every fade and spring at its end, so a still picture shows the state, not a transition.
    void settle();

    // The timer readout's brightness at clock time t: a paused take blinks at 1 Hz.
    static double timerBrightness(TakePhase phase, double t);
    // Whether the VoIP lamp is in its dark half second at clock time t: a one-sided call blinks it at 1 Hz.
    static bool voipLampDark(bool oneSidedCall, double t);

    // Parts, for the application shell and for tests.
    SourcePill* sourcePill() const { return sourcePill_; }
    VoipControl* voipControl() const { return voip_; }
    RecordButton* recordButton() const { return recordButton_; }
    TransportKey* pauseKey() const { return pauseKey_; }
    TransportKey* stopKey() const { return stopKey_; }
    MetalButton* filesButton() const { return filesButton_; }
    MetalButton* settingsButton() const { return settingsButton_; }
    TimerReadout* timerReadout() const { return timer_; }
    NoticeLine* noticeLine() const { return notice_; }
    BrandTitle* brandTitle() const { return brand_; }
    VUMeterView* meterView() const { return meter_; }
    QMessageBox* errorAlert() const { return alert_; }
    SettingsPopover* settingsPopover() const { return popover_; }

    // The source menu as it is built each time it opens (the catalog is refreshed first by the caller).
    QMenu* buildSourceMenu(QWidget* parent);
    // The longest the source menu waits for the server's lists before it opens.
    static constexpr int kSourceMenuWaitMs = 250;

public slots:
    // The "MAVOLINShowSettings" request: opens the settings popover.
    void showSettings();
    void ensureSelection();
    void showSourceMenu();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildControls();
    void layoutControls();
    void connectModels();
    void refresh();
    void refreshTimer();
    void refreshVoipLamp();
    void sourcesChanged();
    void presentError();
    void toggleSettings();
    const QImage& background(double ratio);

    RecorderSettings& settings_;
    SourceCatalog& catalog_;
    AudioRecorderManager& recorder_;
    const RecorderStatus& status_;
    Clock clock_;

    BrandTitle* brand_ = nullptr;
    MetalButton* settingsButton_ = nullptr;
    VUMeterView* meter_ = nullptr;
    SourcePill* sourcePill_ = nullptr;
    VoipControl* voip_ = nullptr;
    RecordButton* recordButton_ = nullptr;
    TransportKey* pauseKey_ = nullptr;
    TransportKey* stopKey_ = nullptr;
    TimerReadout* timer_ = nullptr;
    NoticeLine* notice_ = nullptr;
    MetalButton* filesButton_ = nullptr;
    HalfSecondClock timerClock_;
    AnimatedValue markerFlash_; // 1 as a marker is set, fading to 0

    QPointer<QMessageBox> alert_;
    QPointer<SettingsPopover> popover_;
    QStringList sourceIDs_;
    bool shownOnce_ = false;
    bool menuOpening_ = false; // the source menu waits for the catalog's refresh
    QImage background_;
    double sourceLabelRight_ = 0;
};

} // namespace mavolin
