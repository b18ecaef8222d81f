/** @file launcher_io.h Socket and pipe helpers shared by the launcher's parts. */
#pragma once

#include <cstddef>
#include <string>

/** Writes everything (a socket without SIGPIPE, else a plain write); false once the peer is gone.
 */
bool launcher_io_write_all(int fd, const char* data, size_t size);
bool launcher_io_write_all(int fd, const std::string& text);

/** A connected UNIX stream socket to `path`, or -1. */
int launcher_io_connect_unix(const std::string& path);

/** A listening UNIX stream socket at `path` (an old one there is removed first), or -1. */
int launcher_io_listen_unix(const std::string& path, int backlog);

bool launcher_io_is_socket(const std::string& path);
