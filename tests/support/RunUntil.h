#pragma once

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QObject>

namespace kestrune::test {

// Main-thread only. Runs the event loop until `done()` holds, sleeping between events as a real event loop
// does and looking at `done()` whenever the loop is about to sleep. processEvents(WaitForMoreEvents) in a
// loop is not the same: after handling the event that made `done()` true it sleeps again until some other
// event comes, which in a quiet process is a time-out; and a loop without waiting keeps a core busy.
template <typename Predicate>
void runUntil(Predicate done) {
    if (done()) {
        return;
    }
    QEventLoop loop;
    const auto check = QObject::connect(QAbstractEventDispatcher::instance(),
                                        &QAbstractEventDispatcher::aboutToBlock, &loop, [&] {
                                            if (done()) {
                                                loop.quit();
                                            }
                                        });
    loop.exec();
    QObject::disconnect(check);
}

}  // namespace kestrune::test
