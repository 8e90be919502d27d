#pragma once

#include <QtGlobal>

namespace kestrune {

// Call in main() before the QCoreApplication exists: every thread of the process then runs Qt's own event
// dispatcher instead of GLib's. Qt's HTTP thread hands every TLS record of a body to the caller's thread (and
// an upload pulls its body 16 KiB at a time the other way). Under GLib's dispatcher each such hand-over
// writes the target thread's wake-up descriptor and takes GLib's context lock — about a dozen wake-ups per 16
// KiB were measured, which made a 1 GiB download take twice curl's time. Qt's dispatcher wakes a sleeping
// loop once. Only for processes that need no GLib main loop: nothing of ours runs one (libsecret is called
// synchronously on workers, D-Bus goes through QtDBus).
inline void useQtEventDispatcher() {
    qputenv("QT_NO_GLIB", "1");
}

}  // namespace kestrune
