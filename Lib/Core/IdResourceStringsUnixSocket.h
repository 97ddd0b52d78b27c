// Message texts of the Unix-domain socket handler. Each text is declared
// once, here, and referred to by name.
#pragma once

inline constexpr char RSUnixSocketPathRequired[] = "A socket path is required.";
// %s: the path; %d: the longest path the system takes.
inline constexpr char RSUnixSocketPathTooLong[] =
    "The socket path %s is longer than the %d bytes a socket path may have.";
// %s: the path, then the system's reason.
inline constexpr char RSUnixSocketConnectFailed[] = "Cannot connect to the socket %s: %s.";
