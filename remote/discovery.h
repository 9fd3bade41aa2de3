// Where the client library's own registration names its daemon: on Windows
// the PassThruSupport.04.04 entry whose FunctionLibrary is this DLL
// (RemoteAddress, RemoteTokenFile, RemoteListen), on Linux the
// ~/.passthru/*.json whose FUNCTION_LIB is this library (REMOTE_ADDRESS,
// REMOTE_TOKEN_FILE, REMOTE_LISTEN).
#ifndef J2534_REMOTE_DISCOVERY_H
#define J2534_REMOTE_DISCOVERY_H

#include <string>

namespace remote {

struct Registration {
    std::string address;
    std::string token_file;
    bool listen = false;
};

Registration registration();

}  // namespace remote

#endif
