#pragma once

#include <QFrame>
#include <QPointer>

#include <functional>
#include <optional>

class QButtonGroup;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace mavolin {

class RecorderStatus;
class RecorderSettings;

// The small settings form that drops down under the panel's settings button:
// clip title, notes, format, pre-roll, output folder and "Keep window on top". Every
// control writes its setting at once; there is nothing to confirm. A popup:
// a click anywhere outside closes it. Created each time it opens.
class SettingsPopover : public QFrame {
    Q_OBJECT
public:
    static constexpr int popoverWidth = 300;

    // Asks for a folder, starting at `start`; absent when the user cancels.
    using FolderChooser = std::function<std::optional<QString>(QWidget* parent, const QString& start)>;

    SettingsPopover(RecorderSettings& settings, const RecorderStatus& recorder, QWidget* parent = nullptr);

    // The widget the popover hangs under; a click on it closes the popover without reopening it.
    void setAnchor(QWidget* anchor) { anchor_ = anchor; }
    // Shows the popover under its anchor, kept on the anchor's screen.
    void popUp();
    void setFolderChooser(FolderChooser chooser) { chooser_ = std::move(chooser); }

    // "~/…" for a path in the home folder; other paths unchanged.
    static QString abbreviatedPath(const QString& path, const QString& home);

    // Parts, for tests.
    QWidget* formatRows() const { return formatRows_; }
    // One checkable button per pre-roll choice, its id the seconds.
    QButtonGroup* preRollChoices() const { return preRolls_; }
    QLabel* folderLabel() const { return folderLabel_; }
    QPushButton* useDefaultButton() const { return useDefault_; }
    QPushButton* chooseButton() const { return choose_; }

public slots:
    void chooseFolder();

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    // The form's parts, each added to the bottom of `form`.
    void addTitleSection(QVBoxLayout* form);
    void addNotesSection(QVBoxLayout* form);
    void addFormatSection(QVBoxLayout* form);
    void addPreRollRow(QVBoxLayout* form); // heading and choices on one row
    void addFolderSection(QVBoxLayout* form);
    void addWindowSection(QVBoxLayout* form); // "Keep window on top" under a divider
    void refreshFolder();

    RecorderSettings& settings_;
    const RecorderStatus& recorder_;
    QPointer<QWidget> anchor_;
    FolderChooser chooser_;
    QWidget* formatRows_ = nullptr;
    QButtonGroup* formats_ = nullptr;
    QButtonGroup* preRolls_ = nullptr;
    QLabel* folderIcon_ = nullptr;
    QLabel* folderLabel_ = nullptr;
    QPushButton* choose_ = nullptr;
    QPushButton* useDefault_ = nullptr;
};

} // namespace mavolin
