// Per-tunnel counters kept per worker thread and summed on demand, and the fixed set of handshake
// failure reasons.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace ferri::observe {

// Which side of a tunnel a handshake failed on: the listener's client or the dialled backend.
enum class Side : uint8_t { Client, Backend };
inline constexpr std::size_t kSides = 2;

enum class Failure : uint8_t {
    NoCertificate,
    CertificateUntrusted,
    CertificateExpired,  // or not yet valid
    PinMismatch,
    NameMismatch,
    NoSharedVersion,
    NoSharedCipher,  // or group, or signature algorithm
    NoSharedAlpn,
    NotTls,
    PeerClosed,  // end of stream or reset before the handshake finished
    Timeout,
    Other,
    NotAllowed,          // the certificate matches no "allow" entry
    KeyPinMismatch,      // no key of the leaf or verified chain has a "pin-sha256" hash
    Revoked,             // a certificate of the chain is on a CRL
    CrlExpired,          // a CRL of the chain is past its next update, or a chain certificate's issuer has none
    ProxySourceRefused,  // a PROXY header would have come from a source "accept-proxy-from" does not list
    NoData,              // a client ended or reset its connection without a byte (a balancer's health check)
    Malformed,           // a TLS handshake record without a valid ClientHello (routing by server name)
    NoRoute,             // no tunnel of a shared endpoint serves the server name, and none takes the rest
};
inline constexpr std::size_t kFailures = 20;

// How a relayed connection ended: the client's or the backend's end of stream came first, an
// error on either side, the idle limit, or the daemon stopping.
// Keepalive and UserTimeout: a side dropped by TCP keep-alive or by its user time-out.
enum class End : uint8_t { Client, Backend, Error, IdleTimeout, Stop, Keepalive, UserTimeout };
inline constexpr std::size_t kEnds = 7;

// Direction of relayed bytes, as the relay's `up` flag: true is client to backend.
inline constexpr std::size_t kToClient = 0;
inline constexpr std::size_t kToBackend = 1;

// The names used in log lines and metric labels.
std::string_view SideName(Side s);
std::string_view FailureName(Failure f);
std::string_view EndName(End e);

// What OpenSSL left behind after a failed handshake, as plain values.
struct HandshakeEvidence {
    unsigned long error = 0;    // the last error of the thread's queue (ERR_peek_last_error); 0 for none
    long verifyResult = 0;      // our verification of the peer's certificate (X509_V_OK when it passed or did not run)
    bool pinFailed = false;     // the pinning check rejected the peer's chain
    bool peerClosed = false;    // the socket met an end of stream or a reset
    bool timedOut = false;      // a time limit cut the handshake off
    bool notAllowed = false;    // the allow-list rejected the peer's certificate
    bool keyPinFailed = false;  // the SPKI pins rejected the peer's keys
    bool nothingRead = false;   // the peer sent not a byte (asked of a listener's clients only)
};

// Sorts a failed handshake into one reason: what our side found wrong with the peer first, then
// what the peer's alert says, then what the socket did. An end or reset before any byte is NoData.
Failure Classify(const HandshakeEvidence& e);

// Everything counted for one tunnel by one thread. Only its thread writes it (a load and a store,
// no locked instruction); a scrape reads it from another thread, hence the atomics. Aligned so that
// two threads never write the same cache line.
struct alignas(64) TunnelCounters {
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> closed{0};  // every accepted connection, once, however it ended
    std::atomic<uint64_t> acceptErrors{0};
    std::atomic<uint64_t> dialFailures{0};
    std::atomic<uint64_t> bytes[2] = {};  // kToClient, kToBackend
    std::atomic<uint64_t> ended[kEnds] = {};
    std::atomic<uint64_t> handshakeFailures[kSides][kFailures] = {};
};

// The same figures as plain numbers, summed over every thread.
struct TunnelTotals {
    uint64_t accepted = 0;
    uint64_t closed = 0;
    uint64_t acceptErrors = 0;
    uint64_t dialFailures = 0;
    uint64_t bytes[2] = {};
    uint64_t ended[kEnds] = {};
    uint64_t handshakeFailures[kSides][kFailures] = {};
};

// Counters for a fixed number of tunnels, one block per thread that counts. A thread claims its
// block on first use; threads beyond the capacity share one block and add with locked
// instructions instead.
class Counters {
  public:
    Counters(std::size_t tunnels, std::size_t threads);
    std::size_t tunnels() const { return tunnels_; }

    // The calling thread's counters of a tunnel; nullptr for an index out of range.
    TunnelCounters* mine(std::size_t tunnel);
    // Adds to a counter of a block that mine() returned to this thread.
    static void Add(std::atomic<uint64_t>& c, uint64_t n = 1) {
        if (tShared) {
            c.fetch_add(n, std::memory_order_relaxed);
        } else {
            c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        }
    }

    TunnelTotals sum(std::size_t tunnel) const;

  private:
    struct Block {
        std::unique_ptr<TunnelCounters[]> tunnels;
    };
    static thread_local bool tShared;

    std::size_t tunnels_;
    std::vector<Block> blocks_;  // the last one is shared
    std::atomic<std::size_t> claimed_{0};
};

}  // namespace ferri::observe
