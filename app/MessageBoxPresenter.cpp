/*
 * Builds a modal warning box from a list of button titles and turns the clicked button back into
 * its place in that list.
 */
#include "app/MessageBoxPresenter.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace mavolin {

int MessageBoxPresenter::runWarning(const QString& title, const QString& body, const QStringList& buttons) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("MAVOLIN"), title, QMessageBox::NoButton, parent_);
    box.setInformativeText(body);
    QList<QAbstractButton*> added;
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        QPushButton* button =
            box.addButton(buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        // The first title becomes the accepting button and answers Enter; the others reject.
        if (i == 0)
            box.setDefaultButton(button);
        added.append(button);
    }
    box.exec();
    return static_cast<int>(added.indexOf(box.clickedButton()));
}

} // namespace mavolin
