// Public header. Facts about the running program.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// The executable's full path ("" when the system does not say).
std::string ExecutablePath();

// The machine's host name ("localhost" when the system has none).
std::string HostName();

// Whether this process may listen on the TCP port: one from 1024 on, or a lower one as the
// superuser, with the capability to bind them, or where the system lets everyone
// (net.ipv4.ip_unprivileged_port_start).
bool MayListenOnPort(int Port);

// Raises this process's limit of open descriptors to its hard limit, as servers do: every
// client and every relayed session costs descriptors, and the soft limit of 1024 many systems
// start with would turn clients away long before memory runs short. Returns the new limit.
uint64_t RaiseDescriptorLimit();

// Whether the folder exists and this process may create files in it.
bool FolderWritable(const std::string& Path);

}  // namespace qv
