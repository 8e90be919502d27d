#include "Resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside of any namespace.
static void initKestruneResources() {
    Q_INIT_RESOURCE(kestrune);
}

namespace kestrune {

void ensureResources() {
    static const bool done = (initKestruneResources(), true);
    (void)done;
}

}  // namespace kestrune
