/**
 * @file board_io.h Socket and pipe helpers shared by the launcher and its
 * control client.
 */
#pragma once

#include <cstddef>
#include <string>

/** Writes everything, retrying on signals; a socket is written without
 *  SIGPIPE, anything else (standard output, a pipe) with a plain write.
 *  False once the peer is gone. */
bool board_io_write_all(int fd, const char* data, size_t size);
bool board_io_write_all(int fd, const std::string& text);

/** Writes `line` and its line end as one piece. */
bool board_io_send_line(int fd, const std::string& line);

/** A connected UNIX stream socket to `path`, or -1. */
int board_io_connect_unix(const std::string& path);

/** A listening UNIX stream socket at `path` (an old one there is removed first), or -1. */
int board_io_listen_unix(const std::string& path, int backlog);

bool board_io_is_socket(const std::string& path);
