#include "control/RecorderSettings.h"

#include "audio/TakeFile.h"
#include "core/NumberText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSettings>
#include <QStandardPaths>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>
#include <sys/stat.h>

namespace mavolin {

namespace {

const QString kClipTitle = QStringLiteral("clipTitle");
const QString kNotes = QStringLiteral("notes");
const QString kPreset = QStringLiteral("preset");
const QString kOutputFolder = QStringLiteral("outputFolder");
const QString kAlwaysOnTop = QStringLiteral("alwaysOnTop");
const QString kSelectedSourceID = QStringLiteral("selectedSourceID");
const QString kVoipEnabled = QStringLiteral("voipEnabled");
const QString kPreRollSeconds = QStringLiteral("preRollSeconds");
const QString kMigrated = QStringLiteral("migratedFromComMavolin");

QString userStoreFile(const QString& organisation) {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, organisation, QStringLiteral("MAVOLIN"))
        .fileName();
}

// A hand-edited "a, b" comes back as a list and @ByteArray(...) as bytes: only
// real text counts, the rest is treated as missing.
std::optional<QString> storedString(const QVariant& value) {
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return std::nullopt;
}

bool isPreRollChoice(int seconds) {
    return std::ranges::find(RecorderSettings::preRollChoices, seconds) !=
           std::end(RecorderSettings::preRollChoices);
}

// The INI store hands the number back as text; anything but one of the
// choices, written as QSettings writes it, is off.
int storedPreRoll(const QVariant& value) {
    std::optional<int> seconds;
    if (value.typeId() == QMetaType::Int)
        seconds = value.toInt();
    else if (value.typeId() == QMetaType::QString)
        seconds = wholeNumber<int>(value.toString().toStdString());
    return seconds && isPreRollChoice(*seconds) ? *seconds : 0;
}

} // namespace

QString RecorderSettings::defaultOutputFolder() {
    QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (music.isEmpty())
        music = QDir::homePath() + QStringLiteral("/Music");
    return music + QStringLiteral("/MAVOLIN");
}

namespace {

// Taken means any directory entry, a dangling link included: the writer's
// exclusive create would fail on it. A name that cannot be looked up at all
// (embedded NUL, too long) is "free"; creating it fails with the writer's error.
bool nameTaken(const QString& path) {
    if (path.contains(QChar(0)))
        return false;
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

} // namespace

// An INI store hands every plain value back as text. Only the texts QSettings
// itself writes for a boolean, "true" and "false", count as one; anything else
// (also "1", "yes", "True") is not a boolean.
std::optional<bool> RecorderSettings::storedBool(const QVariant& value) {
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == QLatin1String("true"))
            return true;
        if (text == QLatin1String("false"))
            return false;
    }
    return std::nullopt;
}

RecorderSettings::RecorderSettings(QObject* parent)
    // The former identifier's store is the same INI layout under organisation
    // "com.mavolin": $XDG_CONFIG_HOME/com.mavolin/MAVOLIN.ini.
    : RecorderSettings(userStoreFile(QStringLiteral("MAVOLIN")), userStoreFile(QStringLiteral("com.mavolin")),
                       parent) {}

RecorderSettings::RecorderSettings(const QString& settingsFile, const QString& formerSettingsFile,
                                   QObject* parent)
    : QObject(parent), store_(std::make_unique<QSettings>(settingsFile, QSettings::IniFormat)) {
    migrateFromFormerIdentifier(*store_, formerSettingsFile);
    load();
    ensureOutputFolder();
}

RecorderSettings::~RecorderSettings() = default;

void RecorderSettings::load() {
    clipTitle_ = storedString(store_->value(kClipTitle)).value_or(QString());
    notes_ = storedString(store_->value(kNotes)).value_or(QString());

    preset_ = FormatPreset::voice;
    if (auto raw = storedString(store_->value(kPreset)))
        preset_ = presets::fromRawValue(raw->toStdString()).value_or(FormatPreset::voice);

    // An empty or relative folder would put takes wherever the program was
    // started from; it counts as unreadable.
    auto folder = storedString(store_->value(kOutputFolder));
    outputFolder_ = folder && QDir::isAbsolutePath(*folder) ? *folder : defaultOutputFolder();

    alwaysOnTop_ = storedBool(store_->value(kAlwaysOnTop)).value_or(true);
    chosenSourceID_ = storedString(store_->value(kSelectedSourceID));
    voipEnabled_ = storedBool(store_->value(kVoipEnabled)).value_or(false);
    preRollSeconds_ = storedPreRoll(store_->value(kPreRollSeconds));
}

void RecorderSettings::migrateFromFormerIdentifier(QSettings& store, const QString& formerSettingsFile) {
    if (storedBool(store.value(kMigrated)) == true)
        return;
    // Marked first, so a migration that fails is not tried again.
    store.setValue(kMigrated, true);
    store.sync();

    if (formerSettingsFile.isEmpty() || !QFileInfo(formerSettingsFile).isFile())
        return;
    QSettings former(formerSettingsFile, QSettings::IniFormat);
    if (former.status() == QSettings::AccessError)
        return;
    static const std::array keys = {kClipTitle,        kNotes,      kPreset, kOutputFolder, kAlwaysOnTop,
                                    kSelectedSourceID, kVoipEnabled};
    for (const QString& key : keys) {
        if (!store.contains(key) && former.contains(key))
            store.setValue(key, former.value(key));
    }
    store.sync();
}

void RecorderSettings::persist(const QString& key, const QVariant& value) {
    store_->setValue(key, value);
    store_->sync();
}

void RecorderSettings::setClipTitle(const QString& title) {
    if (title == clipTitle_)
        return;
    clipTitle_ = title;
    persist(kClipTitle, clipTitle_);
    emit clipTitleChanged(clipTitle_);
}

void RecorderSettings::setNotes(const QString& notes) {
    if (notes == notes_)
        return;
    notes_ = notes;
    persist(kNotes, notes_);
    emit notesChanged(notes_);
}

void RecorderSettings::setPreset(FormatPreset preset) {
    if (preset == preset_)
        return;
    preset_ = preset;
    persist(kPreset, QString::fromUtf8(presets::rawValue(preset_)));
    emit presetChanged(preset_);
}

bool RecorderSettings::setOutputFolder(const QString& folder) {
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
        return false;
    if (folder == outputFolder_) {
        ensureOutputFolder(); // choosing it again brings back a folder removed meanwhile
        return true;
    }
    outputFolder_ = folder;
    persist(kOutputFolder, outputFolder_);
    ensureOutputFolder();
    emit outputFolderChanged(outputFolder_);
    return true;
}

void RecorderSettings::setAlwaysOnTop(bool onTop) {
    if (onTop == alwaysOnTop_)
        return;
    alwaysOnTop_ = onTop;
    persist(kAlwaysOnTop, alwaysOnTop_);
    emit alwaysOnTopChanged(alwaysOnTop_);
}

void RecorderSettings::setSelectedSourceID(const std::optional<QString>& id) {
    const std::optional<QString> before = selectedSourceID();
    if (id != chosenSourceID_) {
        chosenSourceID_ = id;
        if (chosenSourceID_) {
            persist(kSelectedSourceID, *chosenSourceID_);
        } else {
            store_->remove(kSelectedSourceID);
            store_->sync();
        }
    }
    standInSourceID_.reset();
    if (selectedSourceID() != before)
        emit selectedSourceIDChanged(selectedSourceID());
}

void RecorderSettings::setStandInSourceID(const std::optional<QString>& id) {
    const std::optional<QString> before = selectedSourceID();
    standInSourceID_ = id == chosenSourceID_ ? std::nullopt : id;
    if (selectedSourceID() != before)
        emit selectedSourceIDChanged(selectedSourceID());
}

void RecorderSettings::setVoipEnabled(bool enabled) {
    if (enabled == voipEnabled_)
        return;
    voipEnabled_ = enabled;
    persist(kVoipEnabled, voipEnabled_);
    emit voipEnabledChanged(voipEnabled_);
}

bool RecorderSettings::setPreRollSeconds(int seconds) {
    if (!isPreRollChoice(seconds))
        return false;
    if (seconds == preRollSeconds_)
        return true;
    preRollSeconds_ = seconds;
    persist(kPreRollSeconds, preRollSeconds_);
    emit preRollSecondsChanged(preRollSeconds_);
    return true;
}

void RecorderSettings::ensureOutputFolder() const {
    if (!outputFolder_.isEmpty())
        (void)QDir().mkpath(outputFolder_);
}

QString RecorderSettings::resolvedTitle(const QDateTime& at) const {
    const QString trimmed = clipTitle_.trimmed();
    return trimmed.isEmpty() ? autoTitle(at) : trimmed;
}

QString RecorderSettings::autoTitle(const QDateTime& date) {
    return QStringLiteral("MAVOLIN ") +
           QLocale::c().toString(date.toLocalTime(), QStringLiteral("yyyy-MM-dd HH-mm-ss"));
}

namespace {

// Characters a file manager would show as nothing, as a box or as a line
// break. The joiners stay: they shape scripts and emoji; so do the tags that
// spell the flags of regions.
bool invisibleInFileName(char32_t c) {
    if (c == 0x200C || c == 0x200D || (c >= 0xE0020 && c <= 0xE007F))
        return false;
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString withoutInvisibleCharacters(const QString& text) {
    QString kept;
    kept.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar unit = text.at(i);
        if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            const char32_t c = QChar::surrogateToUcs4(unit, text.at(i + 1));
            if (!invisibleInFileName(c)) {
                kept.append(unit);
                kept.append(text.at(i + 1));
            }
            ++i;
        } else if (!invisibleInFileName(unit.unicode())) { // a lone surrogate is one of these
            kept.append(unit);
        }
    }
    return kept;
}

QString withoutTrailingSpace(QString text) {
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    return text;
}

// The longest run of whole grapheme clusters from the start whose UTF-8 fits
// in maxBytes: a cut never splits a character, nor a letter from its accents.
QString cutToBytes(const QString& text, qsizetype maxBytes) {
    if (text.toUtf8().size() <= maxBytes)
        return text;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    qsizetype bytes = 0;
    for (qsizetype next = graphemes.toNextBoundary(); next > 0; next = graphemes.toNextBoundary()) {
        bytes += QStringView(text).sliced(end, next - end).toUtf8().size();
        if (bytes > maxBytes)
            break;
        end = next;
    }
    return text.left(end);
}

// Every Linux file system in use allows this many bytes in one name.
constexpr qsizetype kNameMaxBytes = 255;
// Room kept for the numbering up to " 999", so that the numbered takes of a
// long title share its cut name.
constexpr qsizetype kNumberingBytes = 4;

} // namespace

QString RecorderSettings::fileNameStem(const QString& title, qsizetype maxBytes) {
    QString name = withoutInvisibleCharacters(title);
    qsizetype start = 0;
    while (start < name.size() && (name.at(start) == QLatin1Char('.') || name.at(start).isSpace()))
        ++start;
    name = withoutTrailingSpace(name.mid(start));
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    name.replace(QLatin1Char(':'), QLatin1Char('-'));
    return withoutTrailingSpace(cutToBytes(name, maxBytes));
}

QString RecorderSettings::outputPath(const QString& title, const QDateTime& at) const {
    ensureOutputFolder();
    const std::string_view type = presets::fileExtension(preset_);
    const QByteArray extension = QByteArray(".") + QByteArray(type.data(), qsizetype(type.size()));
    // The finished copy of a take is written beside it under a longer name.
    const qsizetype room = kNameMaxBytes - extension.size() -
                           static_cast<qsizetype>(TakeFile::temporaryNameExtraBytes(extension.size()));
    const qsizetype stemBytes = room - kNumberingBytes;
    QString stem = fileNameStem(title, stemBytes);
    if (stem.isEmpty())
        stem = autoTitle(at);
    const QDir folder(outputFolder_);

    auto candidate = [&](int n) {
        const QString numbering = n > 1 ? QLatin1Char(' ') + QString::number(n) : QString();
        QString name = withoutTrailingSpace(
            cutToBytes(stem, stemBytes - std::max<qsizetype>(0, numbering.size() - kNumberingBytes)));
        if (name.isEmpty()) // one character longer than the room left by a four-digit number
            name = autoTitle(at);
        return folder.filePath(name + numbering + QString::fromLatin1(extension));
    };
    QString path = candidate(1);
    for (int n = 2; nameTaken(path); ++n)
        path = candidate(n);
    return path;
}

QString RecorderSettings::storeFile() const {
    return store_->fileName();
}

bool RecorderSettings::audioCaptureConfirmed() const {
    // Read afresh: a hand edit or another running copy may have written it since.
    const QSettings store(storeFile(), QSettings::IniFormat);
    return storedBool(store.value(kAudioCaptureConfirmedKey)).value_or(false);
}

void RecorderSettings::confirmAudioCapture() {
    persist(kAudioCaptureConfirmedKey, true);
}

QByteArray RecorderSettings::windowFrame() const {
    return store_->value(kWindowFrameKey).toByteArray();
}

void RecorderSettings::setWindowFrame(const QByteArray& frame) {
    persist(kWindowFrameKey, frame);
}

} // namespace mavolin
