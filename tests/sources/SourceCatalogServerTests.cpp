// The catalog against the private PipeWire server of the test harness, the
// real /proc and the machine's desktop entries.
#include "sources/SourceCatalog.h"

#include "core/RLog.h"
#include "tests/support/ServerTestSupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

namespace mavolin {
namespace {

// Sends the log to a temporary directory, so the refreshes made here are written to a file of the
// test's own.
class SourceCatalogServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        RLog::restartForTesting(std::filesystem::path(dir_.path().toStdString()) / "MAVOLIN.log");
    }
    QTemporaryDir dir_;
};

// The catalog is created and found to lack the source before the player starts, so the later hit
// can come only from the explicit refresh or an event, not from the first listing.
TEST_F(SourceCatalogServerTest, APlayingApplicationComesWithinOneRefreshAndGoesWhenItExits) {
    const QString id = "app:org.mavolin.test.CatalogTone";
    SourceCatalog catalog;
    ASSERT_EQ(catalog.source(id), std::nullopt);

    auto player =
        testsupport::startTonePlayer({"--app-id", "org.mavolin.test.CatalogTone", "--name", "Catalog Tone"});
    ASSERT_TRUE(player);
    QCoro::waitFor(catalog.refresh());
    std::optional<AudioSource> source = catalog.source(id);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->name, "Catalog Tone");
    ASSERT_TRUE(source->applicationKind());
    EXPECT_EQ(source->applicationKind()->pid, player->pid());

    // The exit reaches the catalog by itself.
    QSignalSpy changes(&catalog, &SourceCatalog::applicationsChanged);
    player.reset();
    // The wait runs the event loop, without which no notification would reach the catalog. No
    // refresh is requested here.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !catalog.source(id); }, 5000));
    // At least one, since an exit may reach the catalog as more than one change.
    EXPECT_GE(changes.count(), 1);
}

TEST_F(SourceCatalogServerTest, TheVirtualMicrophoneIsADeviceAndTheDefault) {
    SourceCatalog catalog;
    // A device's id is the prefix "dev:" followed by the node's name on the server.
    std::optional<AudioSource> mic = catalog.source("dev:test.mic");
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->name, "Test Microphone");
    EXPECT_FALSE(mic->icon.isNull());
    EXPECT_EQ(catalog.defaultDeviceUID(), std::optional<QString>("test.mic"));
    // The null sink is no input device.
    EXPECT_EQ(catalog.source("dev:test.sink"), std::nullopt);
}

} // namespace
} // namespace mavolin
