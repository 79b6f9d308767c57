// What the check asks of a certificate beyond pairing: its period of validity and the names it
// covers.
#include "check/certs.hpp"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace ferri {

namespace {

// Turns the validity dates of certificates and CRLs into a Validity, and tests whether a
// certificate covers a name. Both date checks compare against a time the caller passes in, keep
// the dates as text for messages, and share one helper for the case of a near end. Each check
// empties OpenSSL's error queue before it returns its verdict, so later TLS calls on the thread do
// not take a leftover entry for their own.
std::string timeText(const ASN1_TIME* t) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || t == nullptr || ASN1_TIME_print(out.get(), t) != 1) return "?";
    char* p = nullptr;
    const long n = BIO_get_mem_data(out.get(), &p);
    return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string("?");
}

}  // namespace

namespace {

// ExpiresSoon, with the whole days left, when end comes within warnDays of now.
void expiresSoon(Validity& v, const ASN1_TIME* end, std::time_t now, int warnDays) {
    std::time_t soon = now + static_cast<std::time_t>(warnDays) * 86400;
    // X509_cmp_time gives -1 for a time before or equal to the other. With warnDays 30, soon lies
    // 2592000 seconds ahead.
    if (X509_cmp_time(end, &soon) >= 0) return;
    v.kind = Validity::ExpiresSoon;
    int days = 0, secs = 0;
    ASN1_TIME* nowAsn = ASN1_TIME_set(nullptr, now);
    // Days are whole: 2 days and 23 hours left give 2. If the conversion fails, daysLeft stays 0.
    if (nowAsn != nullptr && ASN1_TIME_diff(&days, &secs, nowAsn, end) == 1) v.daysLeft = days;
    ASN1_TIME_free(nowAsn);
}

}  // namespace

Validity ValidityAt(X509* cert, std::time_t now, int warnDays) {
    Validity v;
    const ASN1_TIME* before = X509_get0_notBefore(cert);
    const ASN1_TIME* after = X509_get0_notAfter(cert);
    v.notBefore = timeText(before);
    v.notAfter = timeText(after);
    if (X509_cmp_time(before, &now) > 0) {
        v.kind = Validity::NotYetValid;
    } else if (X509_cmp_time(after, &now) < 0) {
        v.kind = Validity::Expired;
    } else {
        expiresSoon(v, after, now, warnDays);
    }
    ERR_clear_error();
    return v;
}

Validity CrlValidityAt(X509_CRL* crl, std::time_t now, int warnDays) {
    Validity v;
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
    if (next == nullptr) {
        v.kind = Validity::Expired;
        v.notAfter = "(no next update)";
        return v;
    }
    v.notAfter = timeText(next);
    if (X509_cmp_time(next, &now) < 0) {
        v.kind = Validity::Expired;
    } else {
        expiresSoon(v, next, now, warnDays);
    }
    ERR_clear_error();
    return v;
}

bool CoversName(X509* cert, std::string_view name) {
    const std::string n(name);
    unsigned char buf[16];
    // inet_pton needs the NUL-terminated copy n.
    const bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    // Addresses match only the certificate's IP entries. An error result is negative and counts as
    // not covered.
    const int rc = ip ? X509_check_ip_asc(cert, n.c_str(), 0) : X509_check_host(cert, n.data(), n.size(), 0, nullptr);
    ERR_clear_error();
    return rc == 1;
}

}  // namespace ferri
