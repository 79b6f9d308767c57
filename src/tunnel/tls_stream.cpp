// TLS streams: OpenSSL driven directly on the non-blocking socket, waiting on the socket's readiness
// whenever OpenSSL wants to read or write.
#include "tunnel/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>

#include "console/status.hpp"
#include "tls/contexts.hpp"
#include "tunnel/readiness.hpp"

namespace ferri {

struct ServerTls : ServerContext {};

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

enum class TlsErrc { handshake = 1, protocol = 2 };

class TlsCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "tls"; }
    std::string message(int code) const override {
        return code == static_cast<int>(TlsErrc::handshake) ? "TLS handshake failed" : "TLS protocol error";
    }
};

std::error_code tlsError(TlsErrc code) {
    static const TlsCategory category;
    return {static_cast<int>(code), category};
}

using ReadResult = std::pair<std::error_code, std::size_t>;

class TlsStream final : public Stream {
  public:
    TlsStream(asio::ip::tcp::socket socket, SslPtr ssl, std::shared_ptr<const void> owner)
        : socket_(std::move(socket)),
          reactor_(&ReactorOf(socket_.get_executor())),
          owner_(std::move(owner)),
          ssl_(std::move(ssl)) {}

    ~TlsStream() override { ssl_.reset(); }

    // Binds the connection to its fd; false when OpenSSL refuses.
    bool attach() {
        std::error_code ec;
        socket_.non_blocking(true, ec);
        if (ec || SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) return false;
        BIO* bio = SSL_get_rbio(ssl_.get());
        BIO_set_callback_arg(bio, reinterpret_cast<char*>(this));
        BIO_set_callback_ex(bio, &TlsStream::onBio);
        return true;
    }

    SSL* ssl() { return ssl_.get(); }
    PeerCheck& check() { return check_; }
    // A backend connection: the record its pinning check reads, and how to warn about a refusal
    // that comes after the handshake.
    void keep(std::shared_ptr<const Tunnel> tunnel, bool mono) {
        tunnel_ = std::move(tunnel);
        mono_ = mono;
        backend_ = true;
        pinning_ = check_.pin;
    }
    void pinning(bool on) { pinning_ = on; }
    const std::string& failureText() const { return failureText_; }

    void describe(observe::TlsInfo& info) override {
        if (closed_ || hs_ != Hs::Done) return;
        SSL* s = ssl_.get();
        info.on = true;
        info.version = SSL_get_version(s);
        info.cipher = SSL_get_cipher_name(s);
        if (const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) info.sni = sni;
        const unsigned char* alpn = nullptr;
        unsigned int alpnLen = 0;
        SSL_get0_alpn_selected(s, &alpn, &alpnLen);
        if (alpn != nullptr) info.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
        if (X509* peer = SSL_get0_peer_certificate(s)) {
            BioPtr out(BIO_new(BIO_s_mem()));
            if (out && X509_NAME_print_ex(out.get(), X509_get_subject_name(peer), 0, XN_FLAG_RFC2253) >= 0) {
                char* text = nullptr;
                const long len = BIO_get_mem_data(out.get(), &text);
                if (len > 0) info.subject.assign(text, static_cast<std::size_t>(len));
            }
        }
        ERR_clear_error();
    }
    std::optional<observe::Failure> handshakeFailure() const override { return hsFailure_; }
    std::string errorText(const std::error_code& ec) const override {
        if (!failureText_.empty()) return "tls: " + failureText_;
        return ErrorText(ec);
    }

    asio::awaitable<std::error_code> handshake() override {
        if (hs_ == Hs::Done) co_return std::error_code{};
        if (hs_ == Hs::Failed) co_return hsError_;
        if (hs_ == Hs::Running) {
            // The other direction is driving it: wait for its outcome rather than race it.
            if (!hsDone_) {
                hsDone_ =
                    std::make_unique<asio::steady_timer>(socket_.get_executor(), asio::steady_timer::time_point::max());
            }
            while (hs_ == Hs::Running && !closed_) co_await hsDone_->async_wait(kNoThrow);
            if (closed_) co_return asio::error::bad_descriptor;
            co_return hs_ == Hs::Done ? std::error_code{} : hsError_;
        }
        hs_ = Hs::Running;
        const std::error_code ec = co_await driveHandshake();
        hs_ = ec ? Hs::Failed : Hs::Done;
        hsError_ = ec;
        if (hsDone_) hsDone_->cancel();
        co_return ec;
    }

    asio::awaitable<ReadResult> readSome(std::span<char> buf) override {
        if (auto ec = co_await handshake()) co_return ReadResult{ec, 0};
        if (buf.empty()) co_return ReadResult{asio::error::invalid_argument, 0};
        for (;;) {
            if (closed_) co_return ReadResult{asio::error::bad_descriptor, 0};
            if (readEnded_) co_return ReadResult{readError_, 0};
            prepareCall();
            std::size_t n = 0;
            const int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
            if (r == 1) {
                gotData_ = true;
                fillFromBuffered(buf, n);
                co_return ReadResult{std::error_code{}, n};
            }
            const int e = SSL_get_error(ssl_.get(), r);
            if (wants(e)) {
                if (auto ec = co_await waitSocket(e)) co_return ReadResult{ec, 0};
                continue;
            }
            endRead(e);
        }
    }

    asio::awaitable<std::error_code> writeAll(std::span<const char> buf) override {
        if (auto ec = co_await handshake()) co_return ec;
        while (!buf.empty()) {
            if (closed_) co_return asio::error::bad_descriptor;
            if (broken_) co_return tlsError(TlsErrc::protocol);
            prepareCall();
            std::size_t n = 0;
            // After a wait the call is repeated with the same buffer, as OpenSSL requires.
            const int r = SSL_write_ex(ssl_.get(), buf.data(), buf.size(), &n);
            if (r == 1) {
                buf = buf.subspan(n);
                continue;
            }
            const int e = SSL_get_error(ssl_.get(), r);
            if (wants(e)) {
                if (auto ec = co_await waitSocket(e)) co_return ec;
                continue;
            }
            co_return writeFailed(e);
        }
        co_return std::error_code{};
    }

    std::optional<ReadResult> tryReadSome(std::span<char> buf) override {
        if (hs_ != Hs::Done || buf.empty()) return std::nullopt;
        if (closed_) return ReadResult{asio::error::bad_descriptor, 0};
        if (!readEnded_) {
            prepareCall();
            std::size_t n = 0;
            const int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
            if (r == 1) {
                gotData_ = true;
                fillFromBuffered(buf, n);
                return ReadResult{std::error_code{}, n};
            }
            const int e = SSL_get_error(ssl_.get(), r);
            if (wants(e)) return std::nullopt;
            endRead(e);
        }
        return ReadResult{readError_, 0};
    }

    std::size_t tryWrite(std::span<const char> buf, std::error_code& ec) override {
        // Anything out of the ordinary is left to writeAll, which reports it.
        std::size_t done = 0;
        while (done < buf.size() && hs_ == Hs::Done && !closed_ && !broken_) {
            prepareCall();
            std::size_t n = 0;
            const int r = SSL_write_ex(ssl_.get(), buf.data() + done, buf.size() - done, &n);
            if (r == 1) {
                done += n;
                continue;
            }
            // On WANT_* OpenSSL expects the same call again, which writeAll makes from `done`.
            const int e = SSL_get_error(ssl_.get(), r);
            if (!wants(e)) ec = writeFailed(e);
            break;
        }
        return done;
    }

    asio::awaitable<std::error_code> shutdownWrite() override {
        if (auto ec = co_await handshake()) co_return ec;
        for (;;) {
            if (closed_) co_return asio::error::bad_descriptor;
            if (broken_) co_return tlsError(TlsErrc::protocol);
            prepareCall();
            const int r = SSL_shutdown(ssl_.get());
            if (r >= 0) break;  // close_notify is out; the peer's is not waited for
            const int e = SSL_get_error(ssl_.get(), r);
            if (wants(e)) {
                if (auto ec = co_await waitSocket(e)) co_return ec;
                continue;
            }
            co_return writeFailed(e);
        }
        std::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        if (ec) readRefusal();
        co_return ec;
    }

    asio::awaitable<std::error_code> waitReadable() override {
        if (auto ec = co_await handshake()) co_return ec;
        for (;;) {
            if (closed_) co_return asio::error::bad_descriptor;
            const int e = probe();
            if (e == 0) co_return std::error_code{};
            if (auto ec = co_await waitSocket(e)) co_return ec;
        }
    }

    bool drained() override {
        // A record's bytes came from one short read of the socket and OpenSSL holds nothing more.
        if (hs_ != Hs::Done || closed_ || readEnded_ || !shortRead_ || SSL_has_pending(ssl_.get())) return false;
        if (!watched_) watched_ = !WatchPeerEnd(*reactor_, socket_);
        if (!watched_ || PeerEndMayBeCollected(socket_)) return false;
        idleWant_ = SSL_ERROR_WANT_READ;
        return true;
    }

    bool truncated() const override { return truncated_; }

    bool idle() override {
        idleWant_ = hs_ == Hs::Done && !closed_ ? probe() : 0;
        return idleWant_ != 0;
    }

    void whenReadable(Wakeup wake) override {
        if (closed_ || hs_ != Hs::Done) {
            asio::post(socket_.get_executor(), [wake = std::move(wake), ec = closedError()]() mutable { wake(ec); });
            return;
        }
        // Right after idle() (or drained()) the peek it made stands: a second one would only meet
        // EAGAIN again.
        const int e = idleWant_ != 0 ? idleWant_ : probe();
        idleWant_ = 0;
        if (e == 0) {
            asio::post(socket_.get_executor(), [wake = std::move(wake)]() mutable { wake(std::error_code{}); });
            return;
        }
        // The peek met EAGAIN, so the next readiness edge is still to come.
        WaitDrained(*reactor_, socket_, waitType(e), [this, wake = std::move(wake)](std::error_code ec) mutable {
            if (!ec && closed_) ec = asio::error::bad_descriptor;
            if (ec || probe() == 0) return wake(ec);
            whenReadable(std::move(wake));
        });
    }

    void closeNotify() override {
        if (hs_ != Hs::Done || closed_ || broken_) return;
        prepareCall();
        // One attempt: an idle connection's socket has room for the alert.
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        // The fd number may be reused as soon as it is closed: the SSL never touches it again.
        ssl_.reset();
        std::error_code ec;
        socket_.close(ec);
        if (hsDone_) hsDone_->cancel();
    }

    asio::ip::tcp::socket& socket() override { return socket_; }
    bool plain() const override { return false; }

  private:
    enum class Hs : uint8_t { Pending, Running, Done, Failed };

    static bool wants(int e) { return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE; }
    static asio::socket_base::wait_type waitType(int e) {
        return e == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    }

    std::error_code closedError() const { return closed_ ? asio::error::bad_descriptor : std::error_code{}; }

    // Whether a read would make progress now: 0 when it would (bytes, end of stream, error), else
    // the SSL_ERROR_WANT_READ or _WRITE to wait for. Only once the handshake is done, as peeking
    // would otherwise run it.
    int probe() {
        if (readEnded_ || SSL_pending(ssl_.get()) > 0) return 0;
        // Peeking reads and decrypts a whole record without handing it out, so application data
        // is told apart from handshake messages and partial records before a buffer is taken.
        prepareCall();
        char byte;
        std::size_t n = 0;
        const int r = SSL_peek_ex(ssl_.get(), &byte, 1, &n);
        if (r == 1) {
            gotData_ = true;
            return 0;
        }
        const int e = SSL_get_error(ssl_.get(), r);
        if (wants(e)) return e;
        endRead(e);
        return 0;
    }

    // A read returns one record at most; the records OpenSSL already holds (read ahead) are added
    // so that the other side gets fewer, larger writes. An error met here is kept for the next read.
    void fillFromBuffered(std::span<char> buf, std::size_t& n) {
        while (n < buf.size() && SSL_has_pending(ssl_.get())) {
            prepareCall();
            std::size_t more = 0;
            const int r = SSL_read_ex(ssl_.get(), buf.data() + n, buf.size() - n, &more);
            if (r == 1) {
                n += more;
                continue;
            }
            const int e = SSL_get_error(ssl_.get(), r);
            if (!wants(e)) endRead(e);
            ERR_clear_error();
            return;
        }
    }

    // Leaves the thread's error queue empty and errno clear, so that SSL_get_error and the failure
    // text describe this call only. The queue is nearly always empty already, and looking is much
    // cheaper than OpenSSL 3's clearing of every slot.
    void prepareCall() {
        if (ERR_peek_error() != 0) ERR_clear_error();
        errno = 0;
    }

    // OpenSSL returned WANT_READ/WANT_WRITE after its read or write met EAGAIN, so the next
    // readiness edge is still to come and the wait needs no system call. During the handshake the
    // wait is Asio's own, which a dial's time limit can cancel; afterwards only close() ends a
    // wait, and it does so for both kinds.
    asio::awaitable<std::error_code> waitSocket(int e) {
        std::error_code ec;
        if (hs_ == Hs::Done) {
            ec = co_await AwaitDrained(*reactor_, socket_, waitType(e));
        } else {
            std::tie(ec) = co_await socket_.async_wait(waitType(e), kNoThrow);
        }
        if (closed_) co_return asio::error::bad_descriptor;
        co_return ec;
    }

    // Classifies a failed call: an end of stream (clean or not) is not an error of the stream.
    bool endOfStream(int e) const {
        if (e == SSL_ERROR_ZERO_RETURN) return true;
        if (e == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0) return true;
        if (e == SSL_ERROR_SSL) {
            const unsigned long err = ERR_peek_last_error();
            return ERR_GET_LIB(err) == ERR_LIB_SSL && ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
        }
        return false;
    }

    // Records a fatal error: OpenSSL must not be asked to send anything more on this connection.
    std::error_code fail(int e, std::error_code otherwise) {
        const int sysErr = errno;
        broken_ = true;
        if (e == SSL_ERROR_SYSCALL && sysErr != 0) {
            failureText_ = std::system_category().message(sysErr);
            return {sysErr, std::system_category()};
        }
        const unsigned long err = ERR_peek_last_error();
        const char* reason = err != 0 ? ERR_reason_error_string(err) : nullptr;
        failureText_ = reason != nullptr ? reason : "unexpected end of stream";
        ERR_clear_error();
        return otherwise;
    }

    void endRead(int e) {
        readEnded_ = true;
        if (endOfStream(e)) {
            ERR_clear_error();
            readError_ = {};
            // OpenSSL takes a FIN without close_notify for one (SSL_OP_IGNORE_UNEXPECTED_EOF, which
            // spares the peer a fatal alert and keeps the other direction open); the socket read
            // that met the FIN tells them apart.
            truncated_ = finRead_;
            return;
        }
        const bool refused = refusedAfterHandshake(e);
        readError_ = fail(e, tlsError(TlsErrc::protocol));
        if (refused) {
            // The dial failed after all: reported as any failed dial is.
            const Error err{"tls: " + failureText_};
            CheckError(&err, false, kWarn, mono_, "Failed to dial to backend server: %s.", Name(*tunnel_));
        }
    }

    // A backend that refuses our certificate under TLS 1.3 does so after our handshake is over, and
    // resets the connection when our last handshake bytes are still unread on its side; a write or
    // end of stream passed on to it then fails before the alert is read. The alert is read (it
    // stays readable after a reset) so that the pair ends as the refusal it is.
    std::error_code writeFailed(int e) {
        const std::error_code ec = fail(e, tlsError(TlsErrc::protocol));
        readRefusal();
        return ec;
    }
    void readRefusal() {
        if (!backend_ || gotData_ || hsFailure_ || readEnded_ || closed_ || hs_ != Hs::Done) return;
        if (SSL_version(ssl_.get()) != TLS1_3_VERSION) return;
        probe();
    }

    // Under TLS 1.3 a client's handshake is over before the server has looked at its certificate,
    // so a refusal arrives as an alert on the first read. Classified before fail() clears the queue.
    bool refusedAfterHandshake(int e) {
        if (!backend_ || gotData_ || hsFailure_ || !tunnel_ || e != SSL_ERROR_SSL) return false;
        if (SSL_version(ssl_.get()) != TLS1_3_VERSION) return false;
        const unsigned long err = ERR_peek_last_error();
        const int reason = ERR_GET_REASON(err);
        // Alerts the peer sent show as their number above this offset; close_notify is an end.
        if (ERR_GET_LIB(err) != ERR_LIB_SSL || reason <= SSL_AD_REASON_OFFSET || reason >= SSL_AD_REASON_OFFSET + 256) {
            return false;
        }
        observe::HandshakeEvidence ev;
        ev.error = err;
        hsFailure_ = observe::Classify(ev);
        return true;
    }

    // Sorts a failed handshake into its reason while OpenSSL's state still shows it.
    void classifyHandshake(int e) {
        observe::HandshakeEvidence ev;
        ev.error = ERR_peek_last_error();
        ev.verifyResult = SSL_get_verify_result(ssl_.get());
        const Refusal refusal = RefusalOf(ssl_.get());
        ev.notAllowed = refusal == Refusal::NotAllowed;
        ev.keyPinFailed = refusal == Refusal::KeyPinMismatch;
        ev.pinFailed =
            refusal == Refusal::None && (check_.pinFailed || (pinning_ && ev.verifyResult == X509_V_ERR_CERT_REJECTED));
        if (ev.pinFailed || refusal != Refusal::None) ev.verifyResult = X509_V_OK;
        ev.peerClosed = e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN;
        // A listener's client that went without a byte (a balancer's health check) is told apart.
        ev.nothingRead = !backend_ && BIO_number_read(SSL_get_rbio(ssl_.get())) == 0;
        hsFailure_ = observe::Classify(ev);
    }

    asio::awaitable<std::error_code> driveHandshake() {
        for (;;) {
            if (closed_) co_return asio::error::bad_descriptor;
            prepareCall();
            const int r = SSL_do_handshake(ssl_.get());
            if (r == 1) co_return std::error_code{};
            const int e = SSL_get_error(ssl_.get(), r);
            if (wants(e)) {
                if (auto ec = co_await waitSocket(e)) {
                    failureText_ = ec == asio::error::operation_aborted ? "handshake cancelled" : ec.message();
                    // Only a time limit cancels a handshake's wait; closing the pair is not a failure.
                    if (ec == asio::error::operation_aborted) hsFailure_ = observe::Failure::Timeout;
                    co_return ec;
                }
                continue;
            }
            classifyHandshake(e);
            co_return fail(e, tlsError(TlsErrc::handshake));
        }
    }

    // Notes whether OpenSSL's last read of the socket returned less than it asked for, and whether
    // a read met the end of the stream (a close_notify ends the stream before that read is made).
    static long onBio(BIO* bio, int oper, const char*, size_t len, int, long, int ret, size_t* processed) {
        if (oper == (BIO_CB_READ | BIO_CB_RETURN)) {
            auto* self = reinterpret_cast<TlsStream*>(BIO_get_callback_arg(bio));
            self->shortRead_ = ret > 0 && processed != nullptr && *processed < len;
            if (ret <= 0 && !BIO_should_retry(bio)) self->finRead_ = true;
        }
        return ret;
    }

    asio::ip::tcp::socket socket_;
    asio::detail::epoll_reactor* reactor_;  // the loop's, for waits after the handshake
    std::shared_ptr<const void> owner_;     // the context and whatever its callbacks reach
    std::shared_ptr<const Tunnel> tunnel_;  // the record a backend's pinning check reads
    PeerCheck check_;
    std::unique_ptr<asio::steady_timer> hsDone_;  // made only when a second task waits
    std::string failureText_;
    std::optional<observe::Failure> hsFailure_;
    std::error_code hsError_;
    std::error_code readError_;
    SslPtr ssl_;
    int idleWant_ = 0;  // what the last idle() found to wait for, taken by whenReadable()
    Hs hs_ = Hs::Pending;
    bool readEnded_ = false;
    bool broken_ = false;
    bool closed_ = false;
    bool shortRead_ = false;  // OpenSSL's last read of the socket returned less than asked
    bool watched_ = false;    // the socket reports the peer's end of stream
    bool backend_ = false;    // our side is the TLS client
    bool mono_ = false;
    bool pinning_ = false;    // the pinning check runs in this handshake
    bool gotData_ = false;    // application data has arrived
    bool finRead_ = false;    // a read of the socket met its end (or an error)
    bool truncated_ = false;  // the stream ended at a FIN without close_notify
};

}  // namespace

std::optional<Error> CheckConnectCustom(const Tunnel& tunnel) {
    TlsSettings thrownAway;
    auto err = applyCustom(tunnel.Connect.Custom, thrownAway);
    // The first dial must not read the system's roots from disk on an event loop.
    if (!err && tunnel.Connect.ConnectTLS && tunnel.Connect.ServerVerify != "skip" && tunnel.Connect.CACerts.empty()) {
        SystemRoots();
    }
    return err;
}

Result<std::shared_ptr<ServerTls>> BuildServerTls(std::shared_ptr<const Tunnel> tunnel, bool mono,
                                                  std::shared_ptr<TicketKeys> ticketKeys) {
    auto tls = std::make_shared<ServerTls>();
    if (auto err = BuildServerContext(*tls, std::move(tunnel), mono, std::move(ticketKeys))) return Err(*err);
    return tls;
}

std::unique_ptr<Stream> MakeServerStream(asio::ip::tcp::socket socket, std::shared_ptr<ServerTls> tls) {
    SslPtr ssl(SSL_new(tls->ctx.get()));
    if (!ssl) {
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_accept_state(ssl.get());
    // The listener's check is shared by its connections and only read during handshakes.
    AttachPeerCheck(ssl.get(), &tls->check);
    const bool pinning = tls->check.pin;
    auto stream = std::make_unique<TlsStream>(std::move(socket), std::move(ssl), std::move(tls));
    stream->pinning(pinning);
    if (!stream->attach()) return nullptr;
    return stream;
}

asio::awaitable<Result<std::unique_ptr<Stream>>> TlsClientHandshake(asio::ip::tcp::socket socket,
                                                                    std::shared_ptr<const Tunnel> tunnel, bool mono,
                                                                    std::optional<observe::Failure>* failure,
                                                                    std::string host) {
    auto cc = ClientContextFor(*tunnel, mono);
    if (!cc) co_return Err(cc.error());
    SslPtr ssl(SSL_new((*cc)->ctx.get()));
    if (!ssl) co_return Err(Error{"tls: " + OpenSslErrors()});
    SSL_set_connect_state(ssl.get());
    auto stream = std::make_unique<TlsStream>(std::move(socket), std::move(ssl), *cc);
    if (auto err = PrepareClientSsl(stream->ssl(), **cc, *tunnel, stream->check(), host)) co_return Err(*err);
    stream->keep(tunnel, mono);
    if (!stream->attach()) co_return Err(Error{"tls: cannot attach to the connection"});
    if (auto ec = co_await stream->handshake()) {
        if (failure != nullptr) *failure = stream->handshakeFailure();
        co_return Err(Error{ClientHandshakeError(stream->ssl(), stream->check(), "tls: " + stream->failureText()),
                            ec.category() == std::system_category() ? ec.value() : 0});
    }
    co_return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace ferri
