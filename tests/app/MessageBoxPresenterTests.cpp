#include "app/MessageBoxPresenter.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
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

// Answers the next modal message box by clicking the button at `index`.
void answerNextBox(int index, SeenBox& seen) {
    QTimer::singleShot(0, [index, &seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen.text = box->text();
        seen.informative = box->informativeText();
        seen.icon = box->icon();
        // Buttons in the order they were added.
        for (auto* button : box->buttons())
            seen.buttons << button->text();
        box->buttons().at(index)->click();
    });
}

} // namespace

TEST(MessageBoxPresenter, ShowsTheDeniedAlertWithItsTextsAndOpensSettingsOnlyFromTheFirstButton) {
    for (auto kind : {Permissions::Kind::microphone, Permissions::Kind::systemAudio}) {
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
