#pragma once
// The system's trusted root certificates, for a TLS library that has no way of its own to
// reach the system store: libgit2 on OpenSSL under Windows, which reads PEM files only.

#include <string>
#include <vector>

namespace korvane::platform {

// Each certificate DER-encoded, from the current user's "ROOT" store on Windows (which also
// shows the machine's roots). Empty elsewhere: there the store is a folder
// (system_ca_directory in platform.h) that the libraries read themselves.
std::vector<std::string> system_root_certificates();

}  // namespace korvane::platform
