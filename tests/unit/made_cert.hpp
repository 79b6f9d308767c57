// Certificates made at test time: an EC key and a certificate valid from a minute ago for an hour.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <string>

#include "tls/openssl.hpp"

struct Made {
    ferri::PkeyPtr key;
    ferri::X509Ptr cert;
    std::string der;
};

// Self-signed without an issuer, else signed by the issuer's key; a CA with ca. A serial of 0 takes
// the next of a counter.
inline Made MakeCert(const char* cn, const Made* issuer = nullptr, bool ca = false, long serial = 0) {
    static long next = 1;
    Made m;
    m.key.reset(EVP_EC_gen("P-256"));
    m.cert.reset(X509_new());
    X509* cert = m.cert.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial != 0 ? serial : next++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509_set_pubkey(cert, m.key.get());
    if (ca) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, issuer ? issuer->key.get() : m.key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    m.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return m;
}
