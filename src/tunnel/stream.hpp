// A connection as a byte stream: plain TCP, or TLS over the same socket. The relay sees only this.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "observe/connlog.hpp"
#include "observe/counters.hpp"
#include "tunnel/engine.hpp"

namespace ferri {

// What a wait without a task calls from the loop: call(owner, tag, error). The owner keeps the
// stream alive until then; a function pointer and a tag keep the waiting operation small.
struct Wakeup {
    std::shared_ptr<void> owner;
    void (*call)(std::shared_ptr<void>&& owner, bool tag, std::error_code ec) = nullptr;
    bool tag = false;
    void operator()(std::error_code ec) { call(std::move(owner), tag, ec); }
};

class Stream {
  public:
    virtual ~Stream() = default;

    // Runs what must come before the first read or write (TLS: the handshake); plain TCP has none.
    virtual asio::awaitable<std::error_code> handshake() { co_return std::error_code{}; }
    // Reads at least one byte; (no error, 0) is a clean end of stream.
    virtual asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(std::span<char> buf) = 0;
    // Writes every byte or fails.
    virtual asio::awaitable<std::error_code> writeAll(std::span<const char> buf) = 0;
    // readSome without waiting: nothing when the read would have to wait (readSome then does it).
    virtual std::optional<std::pair<std::error_code, std::size_t>> tryReadSome(std::span<char>) { return std::nullopt; }
    // Writes what can be written without waiting and returns how much; writeAll takes the rest,
    // starting exactly there. An error is set only when the stream has failed.
    virtual std::size_t tryWrite(std::span<const char>, std::error_code&) { return 0; }
    // Ends this side's sending half cleanly (TLS: close_notify, then shutdown(SHUT_WR)).
    virtual asio::awaitable<std::error_code> shutdownWrite() = 0;
    // Once a read has returned the end of the stream: true when the peer ended without saying so
    // in its protocol (TLS: a TCP FIN without close_notify), an end anyone on the path can forge.
    virtual bool truncated() const { return false; }
    // Completes when a read would make progress (bytes, end of stream, error) without taking a buffer.
    // A socket wait sees the socket only: bytes already decoded and buffered inside the stream
    // must be looked for before waiting.
    virtual asio::awaitable<std::error_code> waitReadable() = 0;
    // True when no read can make progress until the peer sends more, and whenReadable() can wait
    // for that. False when bytes, the end of the stream or an error are already there, or when the
    // stream has work that needs a task first (a TLS handshake still to run).
    virtual bool idle() = 0;
    // Asked right after a read that returned bytes, with nothing run on the loop since (no wait,
    // no other task): true when that read drained the socket and left nothing a wait would miss,
    // so that whenReadable() may follow at once, as after idle() saying true, without a call that
    // meets EAGAIN. False tells nothing.
    virtual bool drained() { return false; }
    // Calls wake from the loop once a read would make progress (or with the wait's error), holding
    // no coroutine frame meanwhile: an idle connection then costs one pending socket wait. Meant to
    // follow idle() saying true with nothing done on the stream in between; the wait starts from
    // what idle() saw.
    virtual void whenReadable(Wakeup wake) = 0;
    // Says goodbye without waiting before a close that is not the peer's doing (TLS: one attempt at
    // close_notify); plain TCP has nothing to say.
    virtual void closeNotify() {}
    // Closes the socket; a read or write in progress fails at once. Safe to call twice.
    virtual void close() = 0;

    // For the connection log: what a TLS side agreed on (a plain stream leaves `info` off). Asked
    // before the stream is closed.
    virtual void describe(observe::TlsInfo&) {}
    // Why the TLS handshake failed, once it has; for a backend also a refusal that arrived as its
    // first answer after the handshake (TLS 1.3 reports a rejected client certificate that way).
    virtual std::optional<observe::Failure> handshakeFailure() const { return std::nullopt; }
    // The text of an error this stream returned, as the log shows it.
    virtual std::string errorText(const std::error_code& ec) const { return ErrorText(ec); }

    virtual asio::ip::tcp::socket& socket() = 0;
    // True for plain TCP: two plain streams may be joined by splice(2).
    virtual bool plain() const = 0;
};

}  // namespace ferri
