#pragma once

#include "sources/AudioSource.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mavolin {

class AudioServer;
class ProcessTable;

// The one list of things the user can record from: running applications and
// input devices. Lives on the main thread; keeps itself current from
// application launches and exits and from device changes, and refreshes on
// demand. Each property has one change signal, emitted after the new value is
// in place and only when the value really changed.
class SourceCatalog : public QObject {
    Q_OBJECT

public:
    // Where the catalog looks; every empty part means the real system.
    struct Environment {
        AudioServer* server = nullptr;                           // null: the process-wide server
        std::shared_ptr<ProcessTable> processes;                 // null: /proc
        std::optional<std::vector<std::string>> desktopDataDirs; // absent: the XDG data dirs
        int32_t ownPid = 0;                                      // 0: this process
        // How often /proc is looked at for launches and exits; 0 turns it off.
        double processScanSeconds = 2.0;
    };

    // Lists the sources at once, then starts watching for changes.
    explicit SourceCatalog(QObject* parent = nullptr);
    explicit SourceCatalog(Environment environment, QObject* parent = nullptr);
    ~SourceCatalog() override;

    // Running applications, sorted by name.
    const QList<AudioSource>& applications() const { return applications_; }
    // Input devices in the server's order.
    const QList<AudioSource>& devices() const { return devices_; }
    // The uid of the default input device.
    const std::optional<QString>& defaultDeviceUID() const { return defaultDeviceUID_; }

    // Applications first, then devices.
    QList<AudioSource> allSources() const;
    // The lowest process id of the running applications (as the catalog lists
    // them, on this system) with this identity; absent when none runs.
    static std::optional<int32_t> firstProcessOf(const std::string& identity);

    // The first source with exactly this id; absent for an absent id.
    std::optional<AudioSource> source(const std::optional<QString>& id) const;

public slots:
    // Rebuilds the three properties from the system.
    void refresh();

signals:
    void applicationsChanged(const QList<AudioSource>& applications);
    void devicesChanged(const QList<AudioSource>& devices);
    void defaultDeviceUIDChanged(const std::optional<QString>& uid);

private:
    struct Private;
    std::unique_ptr<Private> d_;
    QList<AudioSource> applications_;
    QList<AudioSource> devices_;
    std::optional<QString> defaultDeviceUID_;
};

} // namespace mavolin
