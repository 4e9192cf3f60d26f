// For tests of modal windows: acts on the next modal window that opens, from inside its own event
// loop, and sends keys and double clicks the way a user's would arrive.
#pragma once

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace modaltest
{

// Runs act on the first modal widget that opens (polled every 5 ms).
inline void WhenModalOpens(std::function<void(QWidget *)> act)
{
    auto *timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        if (QWidget *w = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            act(w);
        }
    });
    timer->start();
}

// A key pressed and released on the widget that has the focus in w's window (or on w).
inline void PressKey(QWidget *w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    QWidget *target = w->window()->focusWidget() ? w->window()->focusWidget() : w;
    QKeyEvent press(QEvent::KeyPress, key, mods);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods);
    QApplication::sendEvent(target, &release);
}

inline void DoubleClick(QWidget *w, QPoint pos)
{
    QMouseEvent e(QEvent::MouseButtonDblClick, QPointF(pos), w->mapToGlobal(QPointF(pos)),
                  Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

} // namespace modaltest
