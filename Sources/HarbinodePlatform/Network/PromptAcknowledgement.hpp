#pragma once
// A peer that keeps Nagle on (sshd, for a session without a terminal) holds a small message back until its
// last small one is acknowledged, and a delayed ACK makes that about 40 ms per exchange. Linux leaves
// quick-ACK mode on its own after a few segments, so callers ask for it before every wait for bytes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace harbinode {

inline void acknowledgePromptly(int socket) {
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace harbinode
