#include "helper/Session.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace kestrune::helper {

bool hasLoginSession(const HelperPaths& paths, uid_t uid) {
    if (::access(paths.logindSeats().c_str(), F_OK) != 0) {
        return true;
    }
    // logind's own record of the user: one KEY=VALUE per line; STATE is offline, lingering, online, active
    // or closing. The same file sd_uid_get_state reads, without linking libsystemd into the helper.
    std::ifstream record(paths.logindUser(uid));
    std::string line;
    while (std::getline(record, line)) {
        if (line.rfind("STATE=", 0) == 0) {
            const std::string state = line.substr(6);
            return state == "active" || state == "online";
        }
    }
    return false;
}

}  // namespace kestrune::helper
