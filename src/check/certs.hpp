// What the check asks of a certificate beyond pairing: its period of validity and the names it
// covers.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "tls/openssl.hpp"

namespace ferri {

// How a certificate's validity stands at a moment.
struct Validity {
    enum Kind { Valid, NotYetValid, Expired, ExpiresSoon } kind = Valid;
    int daysLeft = 0;       // for ExpiresSoon: whole days until notAfter
    std::string notBefore;  // "Jan  1 00:00:00 2030 GMT"
    std::string notAfter;
};

// The validity of cert at time now; ExpiresSoon when it ends within warnDays.
Validity ValidityAt(X509* cert, std::time_t now, int warnDays);

// How a CRL's next update stands at a moment: Expired once it has passed (or the list names none),
// ExpiresSoon within warnDays; notAfter holds the next update's text.
Validity CrlValidityAt(X509_CRL* crl, std::time_t now, int warnDays);

// Whether cert is valid for name: a DNS name (wildcards as TLS clients take them) or an IP literal.
bool CoversName(X509* cert, std::string_view name);

}  // namespace ferri
