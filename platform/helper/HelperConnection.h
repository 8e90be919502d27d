#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>

namespace kestrune::helperlink {

// Any thread, not shared. The helper's answer to one request: its JSON body and, for `listen`, the socket it
// passed along (owned by the receiver; -1 when none came).
struct HelperReply {
    QByteArray body;
    int fd = -1;
};

// The longest the app waits for the helper before it gives up on a call: long enough for a slow apply on a
// busy machine, short enough that a hung helper cannot stall the tunnel refresh forever.
inline constexpr std::chrono::milliseconds kHelperTimeout{60000};

// One request/reply exchange with the helper over its Unix socket at `socketPath`: connect, make sure the
// peer is a root process (the system service, not something a user put in its place), send one framed
// request, receive one framed reply with any passed descriptor. A fresh connection per call, closed before
// the call returns. The blocking socket work runs on a worker, bounded by `timeout` as a whole; the caller
// awaits on its own thread. Throws kestrune::Error (domain Posix: errno of the failure, German text) when
// the helper cannot be reached, is not root, hangs up without an answer, or does not answer in time.
QCoro::Task<HelperReply> exchange(QString socketPath, QByteArray request,
                                  std::chrono::milliseconds timeout = kHelperTimeout);

}  // namespace kestrune::helperlink
