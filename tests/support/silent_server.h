// A TCP server on the loopback that takes connections into its backlog and never says a word: a
// database server that hangs, for the tests of what waits for one.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

struct SilentServer {
    SilentServer()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listening socket");
        port = ntohs(address.sin_port);
    }
    ~SilentServer() { Close(); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    // Resets the connections it holds.
    void Close()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    int fd = -1;
    unsigned port = 0;
};
