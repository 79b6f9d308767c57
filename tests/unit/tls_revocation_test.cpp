// Tests for the revocation check of a verified chain: which list counts for a certificate, and the
// cache of list signatures.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "made_cert.hpp"
#include "tls/contexts.hpp"
#include "tls/openssl.hpp"
#include "tls/peer_policy.hpp"

using namespace ferri;

namespace {

// A list in the name of ca, signed by signer's key, its last update `from` and next update `until`
// seconds from now.
X509_CRL* makeCrl(const Made& ca, EVP_PKEY* signer, std::initializer_list<long> revoked, long from = -60,
                  long until = 3600) {
    X509_CRL* crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.cert.get()));
    ASN1_TIME* t = X509_gmtime_adj(nullptr, from);
    X509_CRL_set1_lastUpdate(crl, t);
    X509_gmtime_adj(t, until);
    X509_CRL_set1_nextUpdate(crl, t);
    ASN1_TIME_free(t);
    for (const long serial : revoked) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* n = ASN1_INTEGER_new();
        ASN1_INTEGER_set(n, serial);
        X509_REVOKED_set_serialNumber(r, n);
        ASN1_INTEGER_free(n);
        ASN1_TIME* when = X509_gmtime_adj(nullptr, -30);
        X509_REVOKED_set_revocationDate(r, when);
        ASN1_TIME_free(when);
        X509_CRL_add0_revoked(crl, r);
    }
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, signer, EVP_sha256());
    return crl;
}

PeerPolicy policyOf(std::initializer_list<X509_CRL*> crls) {
    PeerPolicy p;
    p.crls.reset(sk_X509_CRL_new_null());
    for (X509_CRL* crl : crls) {
        sk_X509_CRL_push(p.crls.get(), crl);
        p.crlSlots.push_back(std::make_unique<CrlSlot>());
        p.crlSlots.back()->crl = crl;
    }
    return p;
}

class Revocation : public ::testing::Test {
  protected:
    Made root = MakeCert("root", nullptr, true, 1);
    Made inter = MakeCert("inter", &root, true, 2);
    Made leaf = MakeCert("leaf", &inter, false, 3);
    // A CA of the same name as inter with another key: its lists are not inter's.
    Made impostor = MakeCert("inter", &root, true, 4);

    long check(const PeerPolicy& p, int* depthOut = nullptr) {
        X509StackPtr chain(sk_X509_new_null());
        for (X509* c : {leaf.cert.get(), inter.cert.get(), root.cert.get()}) sk_X509_push(chain.get(), c);
        int depth = -1;
        const long err = CheckRevocation(chain.get(), p, depth);
        sk_X509_zero(chain.get());  // the certificates belong to the fixture
        if (depthOut) *depthOut = depth;
        return err;
    }
};

TEST_F(Revocation, EachCertificateBelowTheAnchorNeedsACurrentListOfItsIssuer) {
    int depth = -1;
    EXPECT_EQ(check(policyOf({makeCrl(root, root.key.get(), {}), makeCrl(inter, inter.key.get(), {})})), X509_V_OK);
    EXPECT_EQ(check(policyOf({makeCrl(root, root.key.get(), {}), makeCrl(inter, inter.key.get(), {3})}), &depth),
              X509_V_ERR_CERT_REVOKED);
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(check(policyOf({makeCrl(root, root.key.get(), {2}), makeCrl(inter, inter.key.get(), {})}), &depth),
              X509_V_ERR_CERT_REVOKED);
    EXPECT_EQ(depth, 1);
    EXPECT_EQ(check(policyOf({makeCrl(root, root.key.get(), {})}), &depth), X509_V_ERR_UNABLE_TO_GET_CRL);
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(check(policyOf({makeCrl(root, root.key.get(), {}), makeCrl(inter, inter.key.get(), {}, -7200, -3600)})),
              X509_V_ERR_CRL_HAS_EXPIRED);
    EXPECT_EQ(check(policyOf({makeCrl(root, root.key.get(), {}), makeCrl(inter, inter.key.get(), {}, 600, 3600)})),
              X509_V_ERR_CRL_NOT_YET_VALID);
}

TEST_F(Revocation, AListSignedByAnotherKeyOfTheSameNameNeverCounts) {
    // Its clean list first: were it taken for inter's, the revocation after it would be missed.
    X509_CRL* forged = makeCrl(inter, impostor.key.get(), {});
    PeerPolicy p = policyOf({makeCrl(root, root.key.get(), {}), forged, makeCrl(inter, inter.key.get(), {3})});
    for (int round = 0; round < 3; ++round) EXPECT_EQ(check(p), X509_V_ERR_CERT_REVOKED) << round;
    PeerPolicy alone = policyOf({makeCrl(root, root.key.get(), {}), makeCrl(inter, impostor.key.get(), {})});
    for (int round = 0; round < 3; ++round) EXPECT_EQ(check(alone), X509_V_ERR_UNABLE_TO_GET_CRL) << round;
}

TEST_F(Revocation, ACachedSignatureHoldsOnlyForTheKeyItWasCheckedWith) {
    X509_CRL* list = makeCrl(inter, inter.key.get(), {});
    PeerPolicy p = policyOf({makeCrl(root, root.key.get(), {}), list});
    EXPECT_EQ(check(p), X509_V_OK);
    EXPECT_EQ(p.crlSlots[1]->state.load(), 2);
    // The same list met under the impostor's key (a chain through it) does not verify.
    X509StackPtr chain(sk_X509_new_null());
    Made other = MakeCert("leaf", &impostor, false, 5);
    for (X509* c : {other.cert.get(), impostor.cert.get(), root.cert.get()}) sk_X509_push(chain.get(), c);
    int depth = -1;
    EXPECT_EQ(CheckRevocation(chain.get(), p, depth), X509_V_ERR_UNABLE_TO_GET_CRL);
    sk_X509_zero(chain.get());
}

}  // namespace
