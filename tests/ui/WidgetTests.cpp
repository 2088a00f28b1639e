/*
 * Checks the panel's widgets inside an offscreen Qt application and runs the built binary as a
 * child process for its icon output. Picture tests put a widget into a state, render it with grab,
 * then probe single pixels or compare two images with maxDifference; the others read state through
 * accessors. Where a widget takes a clock, the test passes a lambda over a local variable and
 * moves time by assigning to it. Timers still need the event loop, so such tests also wait with
 * QTest for an effect to appear.
 */
#include "audio/LevelMeter.h"
#include "diagnostics/DebugTools.h"
#include "ui/BrandTitle.h"
#include "ui/PanelParts.h"
#include "ui/TransportKey.h"
#include "ui/hardware/ButtonStyles.h"
#include "ui/hardware/Indicators.h"
#include "ui/hardware/Palette.h"
#include "ui/hardware/Screw.h"
#include "ui/meter/VUMeterView.h"
#include "ui/meter/VUScale.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>

using namespace mavolin;

namespace {

// The first call builds the application and later calls return the same one, since Qt allows a
// single instance per process. It is never deleted, so nothing of Qt is torn down during static
// destruction.
QApplication& app() {
    static QApplication* instance = [] {
        // The platform has to be chosen before the constructor runs, because that is when Qt reads
        // the variable.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv for its whole life, so these are static
        // and not locals of the lambda.
        static int argc = 1;
        static char name[] = "ui_widget_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

// Renders a widget at a chosen pixel density: a 30 × 20 widget at ratio 2 gives 60 × 40 pixels,
// while the widget still paints in its own 30 × 20 coordinates. Probes into the result must
// multiply their positions by the ratio.
QImage grab(QWidget& widget, double ratio = 1.0) {
    QImage image(widget.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    // A new QImage holds undefined pixels. Clearing it, and leaving DrawWindowBackground out of
    // the render flags, keeps unpainted places transparent, which the tests that look at alpha
    // depend on.
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The largest difference of any channel of any pixel, in levels of 255.
int maxDifference(const QImage& a, const QImage& b) {
    // Pictures of different size count as wholly different, so a comparison against any tolerance
    // below 255 fails and the loop never reads outside b.
    if (a.size() != b.size())
        return 255;
    int most = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            most = std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                             std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    return most;
}

std::string describe(QColor c) {
    return "rgba(" + std::to_string(c.red()) + "," + std::to_string(c.green()) + "," +
           std::to_string(c.blue()) + "," + std::to_string(c.alpha()) + ")";
}

// SetUp runs before each test body, so a QApplication exists before the first widget is built,
// also when a filter runs just one test.
class Widgets : public ::testing::Test {
protected:
    void SetUp() override { app(); }
};

struct BinaryRun {
    // The raw result of pclose, not the exit code: on Linux an exit code of 1 arrives as 256. Zero
    // still means a normal exit with code 0, and -1 stands for a pipe that could not be opened.
    int status;
    std::string output;
};

// Runs the binary through the shell and collects what it prints. The arguments go in unquoted, so
// they must hold no spaces or shell characters beyond those meant for the shell. Both display
// variables are removed, so the run cannot lean on the desktop of whoever starts the tests.
BinaryRun runBinary(const std::string& arguments) {
    // Standard error is dropped, which lets callers compare the output exactly with the one line
    // printed on standard output.
    const std::string command =
        std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + MAVOLIN_BINARY + " " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    std::array<char, 256> buffer{};
    // Each turn reads at most 255 characters, so a longer line arrives in pieces and is joined
    // here.
    while (pipe && fgets(buffer.data(), buffer.size(), pipe))
        output += buffer.data();
    // pclose waits for the child to end, so files it wrote can be opened as soon as this function
    // returns.
    const int status = pipe ? pclose(pipe) : -1;
    return {status, output};
}

} // namespace

// The tile covers 100 to 924 on both axes. The point (104, 104) lies inside that square but in the
// part cut away by the rounded corner, so it must be as empty as the canvas corners.
TEST_F(Widgets, RenderIconWritesTheTwoToneTileWithTransparentCorners) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("icon.png").toStdString();
    const BinaryRun run = runBinary("--render-icon " + path);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "wrote " + path + "\n");

    const QImage icon(QString::fromStdString(path));
    ASSERT_EQ(icon.size(), QSize(1024, 1024));
    ASSERT_TRUE(icon.hasAlphaChannel());
    // Outside the tile and its shadow nothing is drawn.
    for (QPoint p : {QPoint(0, 0), QPoint(1023, 0), QPoint(0, 1023), QPoint(1023, 1023), QPoint(512, 1010),
                     QPoint(20, 512), QPoint(104, 104)})
        EXPECT_EQ(icon.pixelColor(p).alpha(), 0) << p.x() << "," << p.y();

    struct Probe {
        const char* what;
        QPoint at;
        std::function<bool(QColor)> expect;
    };
    // Positions follow the icon's layout. The champagne plate runs from y = 100 to 570 and the
    // seam from 570 to 576, hence the seam probe at 572. The record key is centred at y = 656, and
    // 590 is still on its face. A change to the layout constants has to be carried over here.
    // Colours are tested as ranges, so small changes of shading pass.
    const Probe probes[] = {
        {"champagne plate at the top",
         {512, 140},
         [](QColor c) {
             return c.alpha() == 255 && c.red() > 185 && c.red() >= c.green() && c.green() >= c.blue();
         }},
        {"charcoal deck at the bottom",
         {200, 880},
         [](QColor c) { return c.alpha() == 255 && c.red() < 70 && std::abs(c.red() - c.blue()) < 6; }},
        {"dark seam between them", {300, 572}, [](QColor c) { return c.red() < 45 && c.green() < 45; }},
        {"red record face",
         {512, 590},
         [](QColor c) { return c.red() > 140 && c.green() < 80 && c.blue() < 80; }},
        {"backlit cream dial",
         {250, 410},
         [](QColor c) { return c.red() > 200 && c.green() > 160 && c.blue() < 190 && c.blue() > 60; }},
    };
    for (const Probe& probe : probes) {
        const QColor c = icon.pixelColor(probe.at);
        EXPECT_TRUE(probe.expect(c)) << probe.what << " " << describe(c);
    }
}

// A failed write still exits with status 0, so a caller can learn of it only from the printed
// line.
TEST_F(Widgets, RenderReportsFailuresInItsPrintedLine) {
    QTemporaryDir dir;
    const std::string missing = dir.filePath("no-such-folder/icon.png").toStdString();
    const BinaryRun run = runBinary("--render-icon " + missing);
    EXPECT_EQ(run.status, 0);
    // rfind with position 0 can match only at the very start, which makes this a prefix test; the
    // reason after the colon may vary.
    EXPECT_EQ(run.output.rfind("write failed: ", 0), 0u) << run.output;
    EXPECT_FALSE(QFile::exists(QString::fromStdString(missing)));

    testing::internal::CaptureStdout();
    DebugTools::render(nullptr, QSizeF(10, 10), 1.0, dir.filePath("x.png").toStdString());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "render failed\n");

    // A relative path lands in the current directory, replacing what is there.
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    QFile stale("relative.png");
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    // These bytes are no image, so the size read back below can only come from a file that was
    // really replaced.
    stale.write("stale");
    stale.close();
    QWidget view;
    testing::internal::CaptureStdout();
    // 30 × 20 at scale 3 must give the 90 × 60 pixels checked below.
    DebugTools::render(&view, QSizeF(30, 20), 3.0, "relative.png");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "wrote relative.png\n");
    EXPECT_EQ(QImage(dir.filePath("relative.png")).size(), QSize(90, 60));
    // The current directory belongs to the whole process, and the temporary folder is removed at
    // the end of this test, so later tests must not be left inside it.
    QDir::setCurrent(previous);
}

TEST_F(Widgets, IdleMeterRestsAndRepaintsNothing) {
    LevelMeter meter;
    VUMeterView view(&meter);
    view.resize(VUMeterView::sizeFor({270, 88}));
    int paints = 0;
    struct Counter : QObject {
        int* count;
        explicit Counter(int* c) : count(c) {}
        bool eventFilter(QObject*, QEvent* e) override {
            *count += e->type() == QEvent::Paint;
            // Returning false passes the event on, so the view behaves as it would without the
            // counter.
            return false;
        }
    } counter(&paints);
    view.installEventFilter(&counter);
    view.show();
    // Showing the view causes paints of its own. They are let through first and the count is
    // reset, so only repaints made at rest are counted in the next 250 ms.
    QTest::qWait(50);
    paints = 0;
    QTest::qWait(250);
    EXPECT_EQ(paints, 0);
    EXPECT_FALSE(view.clockRunning());
    EXPECT_EQ(view.displayedPosition(), NeedlePhysics::restStop);
    EXPECT_EQ(view.backlightOpacity(), 0.0);
    EXPECT_EQ(view.ringOpacity(), 0.0);
}

TEST_F(Widgets, MeterClockRunsWhileLiveAndStopsTwoAndAHalfSecondsAfterItGoesQuiet) {
    double now = 1000.0;
    // The meter and the view read the same variable, so levels and needle move through the same
    // time.
    LevelMeter meter([&] { return now; });
    VUMeterView view(&meter, nullptr, [&] { return now; });
    view.resize(VUMeterView::sizeFor({270, 88}));
    view.show(); // the clock runs only while the meter can be seen

    view.setLive(true);
    EXPECT_TRUE(view.clockRunning());
    // Thirty frames of 1/30 s make one second. Each feeds 1600 samples at 48000 per second, which
    // is also 1/30 s, so the sound fed keeps pace with the clock.
    for (int i = 0; i < 30; ++i) {
        now += 1.0 / 30;
        meter.feed(0.5f, 1600, 48000.0); // about -3 dBFS: far past +3 VU
        view.advanceFrame();
    }
    EXPECT_GT(view.physics().position(), 1.0); // pinned against the peg

    // The lights fade and the clock stops by the injected clock; the waits
    // below only let the fade's timer see the time the test has set.
    view.setRecording(true);
    view.setLive(false); // still recording: nothing stops
    now += 1.0;          // past the 0.9 s fade
    // The 10 s is only an upper limit on real time; the wait ends as soon as the fade's timer has
    // run and seen the new clock value.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.backlightOpacity() == 1.0; }, 10000));
    EXPECT_DOUBLE_EQ(view.ringOpacity(), 0.45);
    view.advanceFrame();
    EXPECT_TRUE(view.clockRunning());

    view.setRecording(false);
    now += 1.0;
    view.advanceFrame();
    EXPECT_TRUE(view.clockRunning()); // the needle is still falling back
    view.setLive(true);               // live again within 2.5 s cancels the pending stop
    view.setLive(false);
    // Counting from the moment recording ended, the first stop was due at 2.5 s. Going live and
    // quiet again at 1.0 s moves it to 3.5 s. The clock is therefore still running at 3.4 s and
    // has stopped at 3.5 s.
    now += 2.4;
    view.advanceFrame();
    EXPECT_TRUE(view.clockRunning()); // the first stop would have fired by now
    now += 0.1;
    view.advanceFrame();
    EXPECT_FALSE(view.clockRunning());
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.backlightOpacity() == 0.0; }, 10000));
}

TEST_F(Widgets, MeterClockPausesWhileItsWindowIsHiddenOrMinimised) {
    LevelMeter meter;
    QWidget window;
    // The window is the parent and deletes the view, so the view is not deleted here.
    auto* view = new VUMeterView(&meter, &window);
    view->resize(VUMeterView::sizeFor({270, 88}));
    // The view stays live from here on, which leaves visibility as the one thing that can start or
    // stop the clock.
    view->setLive(true);
    EXPECT_FALSE(view->clockRunning()); // never shown yet
    window.show();
    EXPECT_TRUE(view->clockRunning());
    window.hide();
    EXPECT_FALSE(view->clockRunning());
    window.show();
    EXPECT_TRUE(view->clockRunning());
    window.setWindowState(Qt::WindowMinimized);
    // Unlike show and hide above, the change of window state is given time in the event loop
    // before its effect is expected.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view->clockRunning(); }, 3000));
    window.setWindowState(Qt::WindowNoState);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->clockRunning(); }, 3000));
}

TEST_F(Widgets, FrozenNeedleStandsStillOnItsMark) {
    LevelMeter meter;
    VUMeterView view(&meter);
    view.resize(VUMeterView::sizeFor({270, 88}));
    view.setFrozenPosition(VUScale::zeroMark);
    view.setRecording(true);
    EXPECT_FALSE(view.clockRunning());
    EXPECT_EQ(view.displayedPosition(), VUScale::zeroMark);

    // Along the 0-mark ray, between pivot and tip, the needle's dark ink shows.
    const QImage image = grab(view, 2.0);
    // The dial is the 270 × 88 view less a bezel of 5 on each side, so 260 × 78. Its origin inside
    // the widget is the outset plus that same 5, which inset below adds back before doubling for
    // the 2x picture.
    const auto g = VUScale::geometry(260, 78);
    const auto onNeedle = VUScale::pointAt(g, VUScale::zeroMark, 0.85 * g.radius);
    const auto offNeedle = VUScale::pointAt(g, 0.3, 0.85 * g.radius);
    const double inset = VUMeterView::outset + 5;
    const QColor needle = image.pixelColor(int((inset + onNeedle.x) * 2), int((inset + onNeedle.y) * 2));
    const QColor dial = image.pixelColor(int((inset + offNeedle.x) * 2), int((inset + offNeedle.y) * 2));
    EXPECT_LT(needle.lightness(), 90) << describe(needle);
    EXPECT_GT(dial.lightness(), 150) << describe(dial);
}

TEST_F(Widgets, TransportKeyRunsItsActionOnlyWhenEnabled) {
    int runs = 0;
    TransportKey key("pause.fill", "PAUSE", Palette::amber(), [&] { ++runs; });
    EXPECT_EQ(key.accessibleName(), "Pause");
    EXPECT_EQ(TransportKey::accessibleLabel("STOP"), "Stop");
    EXPECT_EQ(TransportKey::accessibleLabel("SHOW IN FILES"), "Show In Files");

    const QPoint centre = key.buttonRect().center().toPoint();
    QTest::mouseClick(&key, Qt::LeftButton, {}, centre);
    EXPECT_EQ(runs, 1);
    key.setLit(true);
    key.setEnabled(false);
    QTest::mouseClick(&key, Qt::LeftButton, {}, centre);
    EXPECT_EQ(runs, 1);

    // Lit, it glows amber even while disabled; unlit its glyphs are pale grey.
    auto amberPixels = [](const QImage& image) {
        // Counts pixels with strong red well above blue. A grey pixel such as (150, 150, 150) has
        // a difference of 0 and never counts, however bright it is.
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                count += c.red() > 120 && c.red() - c.blue() > 60;
            }
        return count;
    };
    EXPECT_GT(amberPixels(grab(key, 2.0)), 20);
    key.setLit(false);
    EXPECT_EQ(amberPixels(grab(key, 2.0)), 0);
}

TEST_F(Widgets, BrandTitleLampBlinksWhileRecordingAndGlowsSteadyWhilePaused) {
    // The lamp changes every half second: 100.0 doubles to 200, even and lit; 100.5 gives 201, odd
    // and dark; 101.2 floors to 202, lit again. Paused is tried at 100.7, a dark half for
    // recording, to show that it ignores the time.
    const struct {
        TakePhase phase;
        double t;
        bool lit;
        const char* label;
    } cases[] = {
        {TakePhase::recording, 100.0, true, "MAVOLIN, recording"},
        {TakePhase::recording, 100.5, false, "MAVOLIN, recording"},
        {TakePhase::recording, 101.2, true, "MAVOLIN, recording"},
        {TakePhase::paused, 100.7, true, "MAVOLIN, paused"},
        {TakePhase::busy, 100.0, false, "MAVOLIN"},
        {TakePhase::idle, 100.0, false, "MAVOLIN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BrandTitle::lampLit(c.phase, c.t), c.lit) << c.label << " at " << c.t;
        EXPECT_EQ(BrandTitle::accessibleLabel(c.phase), c.label);
    }

    // Unlit there is no red glow around the lettering; paused, the glow spreads around it.
    double now = 100.0;
    BrandTitle title(nullptr, [&] { return now; });
    title.resize(title.sizeHint());
    // Pixels in the margin left of the "M", where only a glow can reach.
    auto glowBesideLetters = [&] {
        const QImage image = grab(title, 2.0);
        // Columns are device pixels at ratio 2, so the margin is twice glowMargin; stopping 3
        // short keeps the smoothed edge of the letter out of the count. Red above green leaves out
        // white and grey.
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 8; x < 2 * BrandTitle::glowMargin - 3; ++x) {
                const QColor c = image.pixelColor(x, y);
                count += c.alpha() > 10 && c.red() > c.green();
            }
        return count;
    };
    EXPECT_EQ(glowBesideLetters(), 0);
    title.setPhase(TakePhase::paused);
    EXPECT_EQ(title.accessibleName(), "MAVOLIN, paused");
    now += 0.2; // past the 0.15 s lamp fade
    EXPECT_TRUE(QTest::qWaitFor([&] { return glowBesideLetters() > 20; }, 10000));
}

TEST_F(Widgets, SwitchTogglesOnlyWhenEnabledAndLightsOnlyWhenActive) {
    HardwareSwitch voip;
    std::vector<bool> toggles;
    QObject::connect(&voip, &HardwareSwitch::toggled, [&](bool on) { toggles.push_back(on); });
    QTest::mouseClick(&voip, Qt::LeftButton, {}, voip.rect().center());
    EXPECT_TRUE(voip.isOn());
    EXPECT_FALSE(voip.lampLit()); // on, but its function is not in effect
    voip.setActive(true);
    EXPECT_TRUE(voip.lampLit());

    voip.setEnabled(false);
    QTest::mouseClick(&voip, Qt::LeftButton, {}, voip.rect().center());
    EXPECT_TRUE(voip.isOn());
    // Exactly one signal: the first click sent true, while the lamp change and the click on the
    // disabled switch sent nothing.
    EXPECT_EQ(toggles, std::vector<bool>{true});

    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(&voip);
    ASSERT_NE(a11y, nullptr);
    EXPECT_EQ(a11y->text(QAccessible::Name), "VoIP Mix");
    EXPECT_EQ(a11y->text(QAccessible::Value), "On");
    voip.setEnabled(true);
    // A press through the accessibility interface has to flip the switch just as a click does.
    a11y->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_FALSE(voip.isOn());
    EXPECT_EQ(a11y->text(QAccessible::Value), "Off");
}

TEST_F(Widgets, RecordKeyRingClockRunsOnlyDuringATake) {
    RecordButton key;
    EXPECT_FALSE(key.ringClockRunning());
    EXPECT_EQ(key.style().caption(), "RECORD");
    using Phase = TakePhase;
    key.setPhase(Phase::busy); // starting
    EXPECT_FALSE(key.ringClockRunning());
    key.setPhase(Phase::recording);
    EXPECT_TRUE(key.ringClockRunning());
    EXPECT_EQ(key.style().caption(), "REC");
    key.setPhase(Phase::paused);
    EXPECT_TRUE(key.ringClockRunning());
    EXPECT_EQ(key.style().caption(), "RESUME");
    EXPECT_EQ(key.accessibleName(), "Resume");
    key.setPhase(Phase::idle);
    EXPECT_FALSE(key.ringClockRunning());

    RecordButtonStyle recording{Phase::recording, 60};
    double low = 1, high = 0;
    // Samples two seconds in steps of 0.01. A sample may fall just beside a peak or trough, hence
    // the tolerance of 0.001 on both ends.
    for (double t = 0; t < 2; t += 0.01) {
        low = std::min(low, recording.ringGlow(t));
        high = std::max(high, recording.ringGlow(t));
    }
    EXPECT_NEAR(low, 0.5, 1e-3);
    EXPECT_NEAR(high, 1.0, 1e-3);
    RecordButtonStyle paused{Phase::paused, 60};
    EXPECT_EQ(paused.ringGlow(10.25), 0.6); // first half of each second lit
    EXPECT_EQ(paused.ringGlow(10.75), 0.0);
    EXPECT_EQ(paused.faceScale(true), 0.92);
    EXPECT_EQ(recording.faceScale(false), 0.96);
    EXPECT_EQ(paused.faceScale(false), 1.0);
}

TEST_F(Widgets, RecordKeyDrawsFromItsKeptLayersWhatAFreshPaintDraws) {
    // The key keeps its ring, glows and face between paints and only changes
    // the glows' opacity: after any history it must show what the style
    // paints from scratch for the same state and time (up to rounding).
    using Phase = TakePhase;
    // The order matters, as each step starts from what the last one left behind: the same phase at
    // two times, both halves of the paused blink, busy and idle at one instant, then recording
    // once more.
    const struct {
        Phase phase;
        double t;
    } steps[] = {
        {Phase::recording, 10.0}, {Phase::recording, 10.4}, {Phase::paused, 11.25},   {Phase::paused, 11.75},
        {Phase::busy, 12.0},      {Phase::idle, 12.0},      {Phase::recording, 13.1},
    };
    double now = 0;
    RecordButton key(60, nullptr, [&] { return now; });
    for (const auto& step : steps) {
        now = step.t;
        key.setPhase(step.phase);
        // The fresh paint knows only the final state, so a transition still under way in the key
        // would show up as a difference.
        key.settle();
        const QImage kept = grab(key, 2.0);

        QImage fresh(kept.size(), QImage::Format_ARGB32_Premultiplied);
        fresh.setDevicePixelRatio(2.0);
        fresh.fill(Qt::transparent);
        QPainter p(&fresh);
        p.setRenderHint(QPainter::Antialiasing);
        const RecordButtonStyle style{step.phase, 60};
        const double scale = style.faceScale(false);
        // The fourth argument follows from the scale: 1.0 gives 0, 0.98 gives 0.5, and 0.96, the
        // recording face, gives 1. The clamp holds smaller scales at 1.
        style.paint(p, QRectF(key.rect()).center(), scale, std::clamp((1.0 - scale) / 0.04, 0.0, 1.0), now);
        p.end();
        EXPECT_LE(maxDifference(kept, fresh), 6) << "phase " << int(step.phase) << " at " << step.t;
    }
}

TEST_F(Widgets, KeptPicturesFollowTheirState) {
    // A switch turned on and off again, and a timer that showed other digits,
    // look exactly like fresh ones in the final state.
    HardwareSwitch toggled;
    toggled.setActive(true);
    toggled.setOn(true);
    toggled.settle();
    // The picture is thrown away; painting once while on is what fills the kept pictures that the
    // next change must replace. The timer below is painted with its old digits for the same
    // reason.
    grab(toggled, 2.0);
    toggled.setOn(false);
    toggled.settle();
    HardwareSwitch off;
    off.setActive(true);
    EXPECT_EQ(maxDifference(grab(toggled, 2.0), grab(off, 2.0)), 0);

    TimerReadout counted;
    counted.setText(QStringLiteral("00:00:01"));
    grab(counted, 2.0);
    counted.setText(QStringLiteral("00:00:08"));
    TimerReadout shown;
    shown.setText(QStringLiteral("00:00:08"));
    EXPECT_EQ(maxDifference(grab(counted, 2.0), grab(shown, 2.0)), 0);
}

TEST_F(Widgets, TimerFlareLightensTheLitDigitsEvenInTheDarkHalfOfABlink) {
    TimerReadout steady;
    steady.setText(QStringLiteral("00:00:08"));
    steady.setBrightness(0.12);
    TimerReadout flaring;
    flaring.setText(QStringLiteral("00:00:08"));
    flaring.setBrightness(0.12);
    flaring.setFlash(1.0);
    const QImage dim = grab(steady, 1.0);
    const QImage lit = grab(flaring, 1.0);
    // The middle of the last digit's bar g (an 8 lights every segment).
    const QRectF frame = steady.frameRect();
    const double width = steady.display().totalWidth();
    // The digits are centred in the frame, so their right edge is at left + (frame width + text
    // width) / 2. Half a digit back from there is the middle of the last one. With a frame of 140
    // from 0, a text of 116 and digits of 13, that is 128 - 6.5 = 121.5.
    const QPointF g(frame.left() + (frame.width() + width) / 2 - steady.display().digitSize.width() / 2,
                    frame.center().y());
    EXPECT_GT(lit.pixelColor(g.toPoint()).lightness(), dim.pixelColor(g.toPoint()).lightness() + 60);
    flaring.setFlash(0.0);
    EXPECT_EQ(maxDifference(grab(flaring, 1.0), dim), 0);
}

TEST_F(Widgets, ScrewSlotTurnsWithItsAngle) {
    auto draw = [](double angle) {
        QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        Screw{36, angle}.paint(p, QPointF(20, 20));
        return image;
    };
    // A point on the horizontal arm of a + slot, clear of the × slot's arms.
    const QPoint arm(20 + 8, 20);
    EXPECT_LT(draw(0).pixelColor(arm).lightness(), 90);
    EXPECT_GT(draw(45).pixelColor(arm).lightness(), 110);
}
