#pragma once

#include <QIcon>
#include <QMetaType>
#include <QString>

#include <cstdint>
#include <variant>

namespace mavolin {

// One selectable source: a running application or an input device. The id is
// what the settings store; other code looks sources up by id and reads `kind`
// instead of parsing the id.
struct AudioSource {
    struct Application {
        QString appIdentity; // the application identity
        int32_t pid = -1;    // the process found at the last refresh; -1 when unknown

        bool operator==(const Application&) const = default;
    };
    struct Device {
        QString uid; // the device's persistent uid (node.name)

        bool operator==(const Device&) const = default;
    };
    using Kind = std::variant<Application, Device>;

    QString id;   // "app:" + identity, or "dev:" + device uid
    QString name; // the label of the source menu
    Kind kind;
    QIcon icon; // null when there is none

    // The only places ids are built.
    static AudioSource application(const QString& appIdentity, int32_t pid, const QString& name,
                                   QIcon icon = {});
    static AudioSource device(const QString& uid, const QString& name, QIcon icon = {});

    bool isApplication() const { return std::holds_alternative<Application>(kind); }
    bool isDevice() const { return std::holds_alternative<Device>(kind); }
    // The payload of the kind, or null for the other kind.
    const Application* applicationKind() const { return std::get_if<Application>(&kind); }
    const Device* deviceKind() const { return std::get_if<Device>(&kind); }

    // The icon takes no part: a new icon object alone is no change.
    bool operator==(const AudioSource& other) const {
        return id == other.id && name == other.name && kind == other.kind;
    }
};

inline constexpr QLatin1StringView kApplicationSourcePrefix{"app:"};
inline constexpr QLatin1StringView kDeviceSourcePrefix{"dev:"};

// The microphone glyph of every device source, drawn at whatever size it is
// asked for. One shared icon.
QIcon microphoneIcon();

// `icon` drawn into a square of `side` × `side`; the drawing happens when the
// small icon is painted, not here.
QIcon resizedIcon(const QIcon& icon, int side);

} // namespace mavolin

Q_DECLARE_METATYPE(mavolin::AudioSource)
