// Answering a real modal message box from a test: the box blocks the code
// that opened it, so the answer runs from a timer once the box is up.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <functional>

namespace testsupport {

// Runs `answer` on the message box once it is up.
inline void WhenBoxIsUp(std::function<void(QMessageBox&)> answer)
{
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        answer(*box);
    });
    timer->start();
}

} // namespace testsupport
