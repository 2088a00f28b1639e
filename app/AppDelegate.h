#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>

namespace mavolin {

class AudioRecorderManager;
class ContentView;
class RecorderSettings;
class SourceCatalog;

// Owns the three long-lived models and the window for the life of the process.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    QWidget* window() const { return window_; }
    ContentView* content() const;

private:
    // Created in this order at launch; the window goes first at the end.
    std::unique_ptr<RecorderSettings> settings_;
    std::unique_ptr<SourceCatalog> catalog_;
    std::unique_ptr<AudioRecorderManager> recorder_;
    QPointer<QWidget> window_;
    QPointer<ContentView> content_;
};

} // namespace mavolin
