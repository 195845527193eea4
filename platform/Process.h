// Public header. Facts about the running program.
#pragma once

#include <string>

namespace qv {

// The executable's full path ("" when the system does not say).
std::string ExecutablePath();

}  // namespace qv

namespace qv {

// The machine's host name ("localhost" when the system has none).
std::string HostName();

}  // namespace qv

namespace qv {

// Whether this process may listen on the TCP port: one from 1024 on, or a lower one as the
// superuser, with the capability to bind them, or where the system lets everyone
// (net.ipv4.ip_unprivileged_port_start).
bool MayListenOnPort(int Port);

// Whether the folder exists and this process may create files in it.
bool FolderWritable(const std::string& Path);

}  // namespace qv
