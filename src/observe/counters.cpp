// Handshake failure reasons and the per-thread counter blocks.
#include "observe/counters.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace ferri::observe {

// Turns the outcome of a failed handshake into one Failure, supplies the fixed texts for sides,
// failures and ends, and keeps the per-thread counter blocks. Classify works on plain evidence:
// flags set by our own checks are looked at first, then the verification result, then the OpenSSL
// error, then the state of the socket. Counting goes through mine(), which picks the calling
// thread's block and notes in a thread-local flag whether other threads write it too.
// Counters::Add relies on that flag, so mine() has to come first on the same thread. sum() adds up
// the blocks while they are still being written.
std::string_view SideName(Side s) { return s == Side::Client ? "client" : "backend"; }

// Other leaves the switch for the final return, which also serves a value outside the enumeration.
// With no default label, a compiler that checks switches can point out an enumerator added without
// a name.
std::string_view FailureName(Failure f) {
    switch (f) {
        case Failure::NoCertificate:
            return "no_certificate";
        case Failure::CertificateUntrusted:
            return "certificate_untrusted";
        case Failure::CertificateExpired:
            return "certificate_expired";
        case Failure::PinMismatch:
            return "pin_mismatch";
        case Failure::NameMismatch:
            return "name_mismatch";
        case Failure::NoSharedVersion:
            return "no_shared_version";
        case Failure::NoSharedCipher:
            return "no_shared_cipher";
        case Failure::NoSharedAlpn:
            return "no_shared_alpn";
        case Failure::NotTls:
            return "not_tls";
        case Failure::PeerClosed:
            return "peer_closed";
        case Failure::Timeout:
            return "handshake_timeout";
        case Failure::NotAllowed:
            return "not_allowed";
        case Failure::KeyPinMismatch:
            return "key_pin_mismatch";
        case Failure::Revoked:
            return "revoked";
        case Failure::CrlExpired:
            return "crl_expired";
        case Failure::ProxySourceRefused:
            return "proxy_source_refused";
        case Failure::NoData:
            return "no_data";
        case Failure::Malformed:
            return "malformed";
        case Failure::NoRoute:
            return "no_route";
        case Failure::Other:
            break;
    }
    return "other";
}

// Built like FailureName: Stop shares the final return with values outside the enumeration.
std::string_view EndName(End e) {
    switch (e) {
        case End::Client:
            return "client";
        case End::Backend:
            return "backend";
        case End::Error:
            return "error";
        case End::IdleTimeout:
            return "idle_timeout";
        case End::Keepalive:
            return "keepalive";
        case End::UserTimeout:
            return "user_timeout";
        case End::Stop:
            break;
    }
    return "stop";
}

namespace {

// Expects a result other than X509_V_OK; that value would land in the default and read as
// untrusted.
Failure fromVerifyResult(long result) {
    switch (result) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return Failure::CertificateExpired;
        case X509_V_ERR_CERT_REVOKED:
            return Failure::Revoked;
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        // A missing CRL is grouped with a stale one: in both cases the revocation check has no
        // current list to go by.
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
        case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
            return Failure::CrlExpired;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
        case X509_V_ERR_EMAIL_MISMATCH:
            return Failure::NameMismatch;
        default:
            return Failure::CertificateUntrusted;
    }
}

// OpenSSL's reason codes for alerts the peer sent are the alert's number plus this offset.
constexpr int kAlertReason = SSL_AD_REASON_OFFSET;

// Takes both errors raised on our side and alerts received from the peer. With OpenSSL's offset of
// 1000, the alert certificate_expired (45) arrives as reason 1045.
Failure fromSslReason(int reason) {
    switch (reason) {
        case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        case kAlertReason + TLS13_AD_CERTIFICATE_REQUIRED:
            return Failure::NoCertificate;
        case kAlertReason + SSL_AD_CERTIFICATE_EXPIRED:
            return Failure::CertificateExpired;
        case kAlertReason + SSL_AD_CERTIFICATE_REVOKED:
            return Failure::Revoked;
        case kAlertReason + SSL_AD_BAD_CERTIFICATE:
        case kAlertReason + SSL_AD_UNSUPPORTED_CERTIFICATE:
        case kAlertReason + SSL_AD_CERTIFICATE_UNKNOWN:
        case kAlertReason + SSL_AD_UNKNOWN_CA:
        case SSL_R_CERTIFICATE_VERIFY_FAILED:
            return Failure::CertificateUntrusted;
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_VERSION_TOO_HIGH:
        case SSL_R_WRONG_SSL_VERSION:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
            return Failure::NoSharedVersion;
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_NO_CIPHERS_AVAILABLE:
        case SSL_R_NO_SHARED_GROUPS:
        case SSL_R_NO_SUITABLE_KEY_SHARE:
        case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
        case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
        // This alert is the peer's general refusal and does not say what was missing; it is
        // counted as a failure to agree on ciphers.
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
            return Failure::NoSharedCipher;
        case SSL_R_NO_APPLICATION_PROTOCOL:
        case SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL:
            return Failure::NoSharedAlpn;
        case SSL_R_HTTP_REQUEST:
        case SSL_R_HTTPS_PROXY_REQUEST:
        // OpenSSL raises this when the version bytes of a record header make no sense, as when
        // plain text arrives, so it does not count as NoSharedVersion.
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_UNKNOWN_PROTOCOL:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_RECORD_LENGTH_MISMATCH:
        case SSL_R_UNEXPECTED_MESSAGE:
        case SSL_R_UNEXPECTED_RECORD:
            return Failure::NotTls;
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
            return Failure::PeerClosed;
        // Other tells classifyAny that the reason decided nothing, so it goes on to the socket's
        // state.
        default:
            return Failure::Other;
    }
}

// Every reason but NoData.
Failure classifyAny(const HandshakeEvidence& e) {
    if (e.timedOut) return Failure::Timeout;
    if (e.notAllowed) return Failure::NotAllowed;
    if (e.keyPinFailed) return Failure::KeyPinMismatch;
    if (e.pinFailed) return Failure::PinMismatch;
    // Comes before the OpenSSL error because it is more precise: an expired certificate gives
    // CertificateExpired here, while SSL_R_CERTIFICATE_VERIFY_FAILED would give just
    // CertificateUntrusted.
    if (e.verifyResult != X509_V_OK) return fromVerifyResult(e.verifyResult);
    // Reason numbers are unique only within one OpenSSL library, so a code from another library
    // must not reach fromSslReason.
    if (e.error != 0 && ERR_GET_LIB(e.error) == ERR_LIB_SSL) {
        const Failure f = fromSslReason(ERR_GET_REASON(e.error));
        if (f != Failure::Other) return f;
    }
    if (e.peerClosed) return Failure::PeerClosed;
    return Failure::Other;
}

}  // namespace

// nothingRead matters only once the result is PeerClosed: a silent client that ran into the time
// limit stays Timeout.
Failure Classify(const HandshakeEvidence& e) {
    const Failure f = classifyAny(e);
    return f == Failure::PeerClosed && e.nothingRead ? Failure::NoData : f;
}

// Written by mine() and read by Add, so it describes the block of this thread's latest mine()
// call.
thread_local bool Counters::tShared = false;

namespace {
// The thread's block in the Counters it used last.
thread_local const void* tOwner = nullptr;
// Has a meaning only while tOwner equals the Counters object in use.
thread_local std::size_t tBlock = 0;
}  // namespace

// One block more than threads, the last being the shared one: 4 threads give blocks 0 to 3 for
// single owners and block 4 for the rest. The blocks are not resized later, so pointers handed out
// by mine() stay valid as long as the object.
Counters::Counters(std::size_t tunnels, std::size_t threads) : tunnels_(tunnels) {
    blocks_.resize(threads + 1);
    for (Block& b : blocks_) b.tunnels = std::make_unique<TunnelCounters[]>(tunnels);
}

TunnelCounters* Counters::mine(std::size_t tunnel) {
    if (tunnel >= tunnels_) return nullptr;
    if (tOwner != this) {
        // Relaxed order is enough, as the claim only has to be a different number for each thread.
        const std::size_t claim = claimed_.fetch_add(1, std::memory_order_relaxed);
        // With 3 blocks, claims 0 and 1 get their own block, and claims 2, 3 and later all get
        // block 2.
        tBlock = claim < blocks_.size() - 1 ? claim : blocks_.size() - 1;
        tOwner = this;
    }
    tShared = tBlock == blocks_.size() - 1;
    return &blocks_[tBlock].tunnels[tunnel];
}

// Not a snapshot: each counter is read whole, but at a slightly different moment, so related
// figures such as accepted and closed can disagree for a while.
TunnelTotals Counters::sum(std::size_t tunnel) const {
    TunnelTotals t;
    // An index beyond the capacity gives zeros, matching the nullptr that mine() returns for it.
    if (tunnel >= tunnels_) return t;
    auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
    for (const Block& b : blocks_) {
        const TunnelCounters& c = b.tunnels[tunnel];
        t.accepted += get(c.accepted);
        t.closed += get(c.closed);
        t.acceptErrors += get(c.acceptErrors);
        t.dialFailures += get(c.dialFailures);
        for (std::size_t d = 0; d < 2; ++d) t.bytes[d] += get(c.bytes[d]);
        for (std::size_t e = 0; e < kEnds; ++e) t.ended[e] += get(c.ended[e]);
        for (std::size_t s = 0; s < kSides; ++s) {
            for (std::size_t f = 0; f < kFailures; ++f) t.handshakeFailures[s][f] += get(c.handshakeFailures[s][f]);
        }
    }
    return t;
}

}  // namespace ferri::observe
