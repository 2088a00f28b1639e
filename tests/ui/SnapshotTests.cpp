// The snapshot tool as a user runs it: the real binary, without a display or a
// sound server, in a private home so the settings it writes go nowhere else.
#include "ui/meter/VUScale.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    std::string snapshot(const std::string& arguments) {
        const std::string home = dir.path().toStdString();
        const std::string command =
            "cd '" + home + "' && env -u DISPLAY -u WAYLAND_DISPLAY -u PIPEWIRE_RUNTIME_DIR" +
            " -u PIPEWIRE_REMOTE HOME='" + home + "' XDG_CONFIG_HOME='" + home + "/config' XDG_STATE_HOME='" +
            home + "/state' XDG_RUNTIME_DIR='" + home + "/runtime' '" + MAVOLIN_BINARY + "' --snapshot " +
            arguments + " 2>/dev/null";
        QDir().mkpath(dir.filePath("runtime"));
        std::string output;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            std::array<char, 512> buffer{};
            while (fgets(buffer.data(), int(buffer.size()), pipe))
                output += buffer.data();
            pclose(pipe);
        }
        return output;
    }

    QImage look(const std::string& name, const std::string& flags) {
        EXPECT_EQ(snapshot(name + flags), "wrote " + name + "\n");
        return QImage(dir.filePath(QString::fromStdString(name)));
    }

    QTemporaryDir dir;
};

constexpr double scale = 3.0;

QColor at(const QImage& image, double x, double y) {
    return image.pixelColor(int(x * scale), int(y * scale));
}

// A point of the meter's dial (panel coordinates): the meter's frame sits at
// (45, 30) and its dial 5 inside.
QPointF dialPoint(double position, double radiusFraction) {
    const auto g = mavolin::VUScale::geometry(260, 78);
    const auto p = mavolin::VUScale::pointAt(g, position, radiusFraction * g.radius);
    return {50 + p.x, 35 + p.y};
}

// Centres of segments a (top) and g (middle) of the fourth digit of the
// timer, the "4" of 00:04:18: the readout (116.6 wide) is centred in the
// 124 × 40 window at (146, 181); the digit cell starts 58.85 in.
const QPointF fourthDigitTop{146 + 3.7 + 58.85 + 6.5 + 0.1 * (24 - 1.3), 181 + 8 + 1.3};
const QPointF fourthDigitMiddle{146 + 3.7 + 58.85 + 6.5 + 0.1 * 12, 181 + 8 + 12};

int amberPixels(const QImage& image, const QRectF& points) {
    int count = 0;
    for (int y = int(points.top() * scale); y < int(points.bottom() * scale); ++y)
        for (int x = int(points.left() * scale); x < int(points.right() * scale); ++x) {
            const QColor c = image.pixelColor(x, y);
            count += c.red() > 180 && c.green() > 90 && c.green() < 190 && c.blue() < 90;
        }
    return count;
}

TEST_F(SnapshotTest, TheThreeLooksShowNeedleBacklightTimeAndPauseLamp) {
    const QImage idle = look("idle.png", "");
    const QImage recording = look("rec.png", " --recording");
    const QImage paused = look("paused.png", " --recording --paused");
    for (const QImage* image : {&idle, &recording, &paused})
        ASSERT_EQ(image->size(), QSize(1080, 720));

    // The needle: at rest in the idle look, on 0.66 in the others.
    const QPointF onNeedle = dialPoint(0.66, 0.8);
    EXPECT_GT(at(idle, onNeedle.x(), onNeedle.y()).lightness(), 120);
    EXPECT_LT(at(recording, onNeedle.x(), onNeedle.y()).lightness(), 90);
    EXPECT_LT(at(paused, onNeedle.x(), onNeedle.y()).lightness(), 90);

    // The backlight, on bare dial above the +2 mark: off when idle, full during a take.
    EXPECT_GT(at(recording, 290, 60).red(), at(idle, 290, 60).red() + 30);
    EXPECT_GT(at(paused, 290, 60).red(), at(idle, 290, 60).red() + 30);

    // The timer: "00:00:00" when idle, "00:04:18" during the take.
    EXPECT_GT(at(idle, fourthDigitTop.x(), fourthDigitTop.y()).red(), 150);
    EXPECT_LT(at(idle, fourthDigitMiddle.x(), fourthDigitMiddle.y()).red(), 90);
    for (const QImage* take : {&recording, &paused}) {
        EXPECT_LT(take->pixelColor(int(fourthDigitTop.x() * scale), int(fourthDigitTop.y() * scale)).red(),
                  90);
        EXPECT_GT(
            take->pixelColor(int(fourthDigitMiddle.x() * scale), int(fourthDigitMiddle.y() * scale)).red(),
            150);
    }

    // The PAUSE key glows amber only in the paused look.
    const QRectF pauseKey(88, 175, 50, 24);
    EXPECT_EQ(amberPixels(idle, pauseKey), 0);
    EXPECT_EQ(amberPixels(recording, pauseKey), 0);
    EXPECT_GT(amberPixels(paused, pauseKey), 50);
}

TEST_F(SnapshotTest, AFolderThatDoesNotExistFailsTheWrite) {
    const std::string output = snapshot("missing/folder/idle.png");
    EXPECT_EQ(output.rfind("write failed: ", 0), 0u) << output;
    EXPECT_FALSE(QDir(dir.filePath("missing")).exists());
}

} // namespace
