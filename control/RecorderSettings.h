#pragma once

#include "audio/FormatPreset.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QSettings;

namespace mavolin {

// The user's choices that outlive a launch, written to the settings store on
// every change, and the rules that turn a title into a new output file.
//
// Main thread only. Each setter that changes a value stores it, then emits the
// property's signal, so observers always find the store up to date.
class RecorderSettings : public QObject {
    Q_OBJECT

public:
    // The user's store: $XDG_CONFIG_HOME/MAVOLIN/MAVOLIN.ini.
    explicit RecorderSettings(QObject* parent = nullptr);
    // A store in `settingsFile` (INI); the one-time migration reads `formerSettingsFile`.
    RecorderSettings(const QString& settingsFile, const QString& formerSettingsFile,
                     QObject* parent = nullptr);
    ~RecorderSettings() override;

    const QString& clipTitle() const { return clipTitle_; }
    void setClipTitle(const QString& title);

    const QString& notes() const { return notes_; }
    void setNotes(const QString& notes);

    FormatPreset preset() const { return preset_; }
    void setPreset(FormatPreset preset);

    // An absolute folder path. An empty or relative one is refused (false):
    // the next launch would drop it and takes would land wherever the
    // program was started from.
    const QString& outputFolder() const { return outputFolder_; }
    bool setOutputFolder(const QString& folder);

    bool alwaysOnTop() const { return alwaysOnTop_; }
    void setAlwaysOnTop(bool onTop);

    // The id of the AudioSource in use: the user's choice, or a stand-in
    // while that is absent. Absent when nothing is selected.
    const std::optional<QString>& selectedSourceID() const {
        return standInSourceID_ ? standInSourceID_ : chosenSourceID_;
    }
    // The user's own choice (the stored one), kept while its source is away.
    const std::optional<QString>& chosenSourceID() const { return chosenSourceID_; }
    // The user chooses: stored, and any stand-in gives way to it.
    void setSelectedSourceID(const std::optional<QString>& id);
    // A source used in place of the chosen one while that is away; never
    // stored, so the choice is still there when its source comes back.
    // Absent: the choice again.
    void setStandInSourceID(const std::optional<QString>& id);

    bool voipEnabled() const { return voipEnabled_; }
    void setVoipEnabled(bool enabled);

    // Seconds of what the monitor heard that a take begins with: one of
    // preRollChoices, 0 (off) by default and for anything else stored.
    static constexpr int preRollChoices[] = {0, 5, 10, 30};
    int preRollSeconds() const { return preRollSeconds_; }
    // Refuses (false) a value that is not one of the choices.
    bool setPreRollSeconds(int seconds);

    // The user's Music folder + "MAVOLIN".
    static QString defaultOutputFolder();

    // Creates the output folder with its parents; a failure shows later, when
    // the recording file cannot be created.
    void ensureOutputFolder() const;

    // The trimmed clip title, or the automatic title for a take started `at`.
    QString resolvedTitle(const QDateTime& at) const;
    // "MAVOLIN yyyy-MM-dd HH-mm-ss" in local time.
    static QString autoTitle(const QDateTime& date);

    // A path in the output folder where nothing exists yet: fileNameStem of the
    // title (autoTitle(at) when nothing is left of it), " 2", " 3" … when
    // taken, and the preset's extension. The name, with the numbering up to
    // " 999" and the longest temporary name made beside the take, fits in 255
    // bytes. The writer still opens it exclusively, so a file that appears in
    // between fails the take instead of being replaced.
    QString outputPath(const QString& title, const QDateTime& at) const;

    // The title as a name every file manager shows: control and invisible
    // format characters dropped, leading dots and white space and trailing
    // white space stripped, "/" and ":" made "-", and cut between two
    // characters to at most maxBytes of UTF-8. Empty when nothing is left.
    static QString fileNameStem(const QString& title, qsizetype maxBytes);

    // Where the settings live.
    QString storeFile() const;

    // Whether capturing an application's audio is known to work here: a
    // take heard its application once. Read from the file each time, by the
    // store's strict rule (only a stored true counts).
    bool audioCaptureConfirmed() const;
    void confirmAudioCapture();
    // The main window's saved frame; empty when none was saved.
    QByteArray windowFrame() const;
    void setWindowFrame(const QByteArray& frame);

    // Keys of the recorder and the window, kept in the same file.
    static inline const QString kAudioCaptureConfirmedKey = QStringLiteral("audioCaptureConfirmed");
    static inline const QString kWindowFrameKey = QStringLiteral("MAVOLINMainWindow");

    // A stored boolean by the store's strict rule: only the texts QSettings
    // itself writes, "true" and "false", count; anything else is absent.
    static std::optional<bool> storedBool(const QVariant& value);

signals:
    void clipTitleChanged(const QString& title);
    void notesChanged(const QString& notes);
    void presetChanged(mavolin::FormatPreset preset);
    void outputFolderChanged(const QString& folder);
    void alwaysOnTopChanged(bool onTop);
    void selectedSourceIDChanged(const std::optional<QString>& id);
    void voipEnabledChanged(bool enabled);
    void preRollSecondsChanged(int seconds);

private:
    static void migrateFromFormerIdentifier(QSettings& store, const QString& formerSettingsFile);
    void load();
    void persist(const QString& key, const QVariant& value);

    std::unique_ptr<QSettings> store_;
    QString clipTitle_;
    QString notes_;
    FormatPreset preset_ = FormatPreset::voice;
    QString outputFolder_;
    bool alwaysOnTop_ = true;
    std::optional<QString> chosenSourceID_;
    std::optional<QString> standInSourceID_;
    bool voipEnabled_ = false;
    int preRollSeconds_ = 0;
};

} // namespace mavolin
