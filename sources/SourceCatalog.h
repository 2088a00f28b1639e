#pragma once

#include "sources/AudioSource.h"

#include <QList>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mavolin {

struct AudioGraph;
class AudioServer;
class ProcessTable;

// The one list of things the user can record from: running applications and
// input devices. Lives on the main thread; keeps itself current from
// application launches and exits and from device changes, and refreshes on
// demand. Each property has one change signal, emitted after the new value is
// in place and only when the value really changed.
//
// Nothing here waits for the sound server: the lists are built from the
// server's kept-current listing (at construction and after change events,
// which are gathered into one refresh per burst) or from a listing the server
// confirms, which refresh() awaits.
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
        // How long change events are gathered into one refresh, from the first.
        double eventGatherSeconds = 0.1;
    };

    // Lists the sources at once (from the server's kept listing), then starts
    // watching for changes.
    explicit SourceCatalog(QObject* parent = nullptr);
    explicit SourceCatalog(Environment environment, QObject* parent = nullptr);
    ~SourceCatalog() override;

    // Running applications, sorted by name.
    const QList<AudioSource>& applications() const { return applications_; }
    // Input devices in the server's order.
    const QList<AudioSource>& devices() const { return devices_; }
    // The uid of the default input device.
    const std::optional<QString>& defaultDeviceUID() const { return defaultDeviceUID_; }

    // Whether the lists come from a sound server that answered; while none
    // does, the devices and the playing applications are unknown, not absent.
    bool isListed() const { return listed_; }

    // Applications first, then devices.
    QList<AudioSource> allSources() const;
    // The lowest process id of the running applications (as the catalog lists
    // them, on this system) with this identity; absent when none runs. Waits
    // for the server's confirmed listing: for the command-line tools, never
    // the window's thread.
    static std::optional<int32_t> firstProcessOf(const std::string& identity);

    // The first source with exactly this id; absent for an absent id.
    std::optional<AudioSource> source(const std::optional<QString>& id) const;

    // Rebuilds the three properties from the system with a listing the server
    // confirms; done once they are in place. Starts at once, whatever change
    // events are being gathered; a server that does not answer leaves the
    // kept listing in use. The catalog may be gone when it completes.
    QCoro::Task<> refresh();

signals:
    void applicationsChanged(const QList<AudioSource>& applications);
    void devicesChanged(const QList<AudioSource>& devices);
    void defaultDeviceUIDChanged(const std::optional<QString>& uid);
    void listedChanged(bool listed);

private:
    // A refresh after change events, from the kept listing.
    void refreshFromKeptListing();
    // The gathered change events end in one refresh.
    void gatherEvent();
    // Puts lists built from `graph` (null: no server) in place, unless a refresh
    // begun later already did.
    void publish(uint64_t ticket, const AudioGraph* graph);

    struct Private;
    std::unique_ptr<Private> d_;
    QList<AudioSource> applications_;
    QList<AudioSource> devices_;
    std::optional<QString> defaultDeviceUID_;
    bool listed_ = false;
};

} // namespace mavolin
