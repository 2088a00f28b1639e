#include "app/MessageBoxPresenter.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

using namespace mavolin;

namespace {

struct SeenBox {
    QString text;
    QString informative;
    QStringList buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Answers the next modal message box by clicking the button at `index`. It
// looks for the box until it shows; a box that never shows fails the test
// after 10 s, and one that shows but cannot be answered is closed, so the
// test never hangs in the box's modal loop.
void answerNextBox(int index, SeenBox& seen) {
    auto* poll = new QTimer;
    auto* deadline = new QElapsedTimer;
    deadline->start();
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, deadline, index, &seen] {
        auto finish = [poll, deadline] {
            poll->stop();
            poll->deleteLater();
            delete deadline;
        };
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            if (deadline->elapsed() > 10000) {
                ADD_FAILURE() << "no message box appeared within 10 s";
                finish();
            }
            return;
        }
        finish();
        seen.text = box->text();
        seen.informative = box->informativeText();
        seen.icon = box->icon();
        // Buttons in the order they were added.
        for (auto* button : box->buttons())
            seen.buttons << button->text();
        if (index < box->buttons().size()) {
            box->buttons().at(index)->click();
        } else {
            ADD_FAILURE() << "the box has no button " << index;
            box->reject();
        }
    });
    poll->start();
}

} // namespace

TEST(MessageBoxPresenter, ShowsTheDeniedAlertWithItsTextsAndOpensSettingsOnlyFromTheFirstButton) {
    for (auto kind : {Permissions::Kind::microphone, Permissions::Kind::applicationAudio}) {
        for (int pressed : {0, 1}) {
            MessageBoxPresenter presenter;
            SeenBox seen;
            int opened = 0;
            answerNextBox(pressed, seen);
            Permissions::presentDeniedAlert(kind, presenter, [&] { ++opened; });
            EXPECT_EQ(seen.text, Permissions::alertTitle(kind));
            EXPECT_EQ(seen.informative, Permissions::alertBody(kind));
            EXPECT_EQ(seen.icon, QMessageBox::Warning);
            EXPECT_TRUE(seen.buttons.contains("Open Sound Settings"));
            EXPECT_TRUE(seen.buttons.contains("Not Now"));
            EXPECT_EQ(opened, seen.buttons.value(pressed) == "Open Sound Settings" ? 1 : 0)
                << "pressed " << seen.buttons.value(pressed).toStdString();
        }
    }
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
