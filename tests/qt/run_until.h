// Runs Qt's event loop until done() holds or ms have passed, waking at least
// every 5 ms to look.
#ifndef J2534_TEST_QT_RUN_UNTIL_H
#define J2534_TEST_QT_RUN_UNTIL_H

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>

inline bool run_until(const std::function<bool()> &done, int ms) {
    QTimer tick;
    tick.start(5);
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    return done();
}

#endif
