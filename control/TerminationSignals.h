#pragma once

#include <QObject>

#include <initializer_list>

class QSocketNotifier;

namespace mavolin {

// Turns terminating signals (a terminal's Ctrl+C, kill, logout) into a Qt
// signal on the main thread, through a self-pipe: the handler only writes one
// byte, which is all a signal handler may safely do.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(std::initializer_list<int> signalNumbers, QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void received(int signal);

private:
    void drain();

    QSocketNotifier* notifier_ = nullptr;
};

} // namespace mavolin
