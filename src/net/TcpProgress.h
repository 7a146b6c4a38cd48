#pragma once

#include <cstdint>
#include <optional>

// What the kernel knows of how far a TCP connection's outgoing bytes got.
// Taken before a request is written and again after its connection failed, it
// tells a request the peer never acknowledged, not one byte of it, from one
// that may have arrived.
class TcpProgress
{
public:
    // Where a connection stood just before a request was written on it.
    struct Mark
    {
        std::optional<std::uint64_t> written; // every byte written so far, acknowledged or queued
        bool peerClosed = false;              // the peer's FIN (or reset) had come already
    };
    static Mark before(int socket);

    // The bytes the peer has acknowledged; none when the kernel does not say
    // (not a TCP socket, say).
    static std::optional<std::uint64_t> bytesAcknowledged(int socket);

    // Whether a request written after `mark`, on a connection that then
    // failed, provably never reached the peer: the peer had closed the
    // connection before any of the request's bytes came (its FIN came at the
    // mark already, or, by `finishedSince`, before any reset), and nothing
    // after the mark was ever acknowledged. A FIN carries an acknowledgement
    // of what its sender had received; a reset carries none the kernel counts,
    // so a peer that read the request and reset the connection before its
    // delayed ACK went out would look like one that never saw it.
    static bool neverReachedPeer(int socket, const Mark& mark, bool finishedSince);
};
