"""Test certificates made at test time with python3-cryptography: CAs, leaves, encrypted keys."""
import base64
import datetime
import hashlib
import ipaddress
import re

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def new_key(kind="ec"):
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if kind == "ed25519":
        return ed25519.Ed25519PrivateKey.generate()
    return ec.generate_private_key(ec.SECP256R1())


def _sign_alg(key):
    return None if isinstance(key, ed25519.Ed25519PrivateKey) else hashes.SHA256()


class Cert:
    def __init__(self, cert, key):
        self.cert = cert
        self.key = key

    def cert_pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM).decode()

    def key_pem(self, passphrase=None, form="traditional", wrong=()):
        """The key as PEM: "traditional" (PKCS#1/SEC1, legacy DEK-Info when encrypted) or "pkcs8".

        A wrong pass phrase leaves valid block padding once in a few hundred encryptions, and the
        key then fails as undecodable instead of as a wrong pass phrase. An encrypted key is made
        again until the empty pass phrase and every other one in `wrong` fail the padding check, so that
        tests which give wrong pass phrases always see them reported as wrong."""
        fmt = serialization.PrivateFormat.TraditionalOpenSSL if form == "traditional" else serialization.PrivateFormat.PKCS8
        if isinstance(self.key, ed25519.Ed25519PrivateKey):
            fmt = serialization.PrivateFormat.PKCS8
        enc = (serialization.BestAvailableEncryption(passphrase.encode()) if passphrase
               else serialization.NoEncryption())
        for _ in range(1000):
            pem = self.key.private_bytes(serialization.Encoding.PEM, fmt, enc).decode()
            if not any(legacy_padding_holds(pem, w) for w in ("", *wrong) if w != passphrase):
                return pem
        raise AssertionError("no encryption of the key fails the padding check for every wrong pass phrase")

    def write(self, directory, name, passphrase=None, form="traditional", wrong=()):
        """Writes NAME.crt and NAME.key into directory and returns both paths as strings."""
        crt = directory / f"{name}.crt"
        key = directory / f"{name}.key"
        crt.write_text(self.cert_pem())
        key.write_text(self.key_pem(passphrase, form, wrong))
        return str(crt), str(key)


_LEGACY_CIPHERS = {"AES-128-CBC": (algorithms.AES, 16), "AES-192-CBC": (algorithms.AES, 24),
                   "AES-256-CBC": (algorithms.AES, 32)}


def legacy_padding_holds(pem, phrase):
    """Whether decrypting a legacy (DEK-Info) encrypted PEM key with phrase leaves valid block
    padding; False for any other PEM."""
    m = re.search(r"^DEK-Info: *([A-Z0-9-]+),([0-9A-Fa-f]+)\s*$", pem, re.M)
    if not m or m.group(1) not in _LEGACY_CIPHERS:
        return False
    algorithm, size = _LEGACY_CIPHERS[m.group(1)]
    iv = bytes.fromhex(m.group(2))
    body = pem.split("\n\n", 1)[1].split("-----END", 1)[0]
    data = base64.b64decode("".join(body.split()))
    # The key from the pass phrase and the first 8 bytes of the IV, as OpenSSL's EVP_BytesToKey
    # with MD5 and one round.
    derived, block = b"", b""
    while len(derived) < size:
        block = hashlib.md5(block + phrase.encode() + iv[:8]).digest()
        derived += block
    dec = Cipher(algorithm(derived[:size]), modes.CBC(iv)).decryptor()
    plain = dec.update(data) + dec.finalize()
    pad = plain[-1]
    return 1 <= pad <= len(iv) and plain[-pad:] == bytes([pad]) * pad


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_ca(cn="Test CA", kind="ec", issuer=None):
    """A root CA, or an intermediate CA issued by issuer (a Cert)."""
    key = new_key(kind)
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(issuer.cert.subject if issuer else _name(cn))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(issuer.key if issuer else key, _sign_alg(issuer.key if issuer else key)))
    return Cert(cert, key)


def make_leaf(ca, cn="localhost", names=("localhost", "127.0.0.1", "::1"), kind="ec", client=False,
              valid=(-1, 30), ou=(), uris=(), emails=(), key=None):
    """A leaf issued by ca (a Cert) or self-signed when ca is None, valid from and until the given
    numbers of days from now. Names that parse as addresses become IP entries of subjectAltName,
    the others DNS entries; uris and emails add entries of those kinds, ou subject OUs. key reuses
    a key (a renewed certificate)."""
    key = key or new_key(kind)
    now = datetime.datetime.now(datetime.timezone.utc)
    sans = []
    for n in names:
        try:
            sans.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            sans.append(x509.DNSName(n))
    sans += [x509.UniformResourceIdentifier(u) for u in uris] + [x509.RFC822Name(e) for e in emails]
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]
                        + [x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, u) for u in ou])
    issuer_cert, issuer_key = (ca.cert, ca.key) if ca else (None, key)
    b = (x509.CertificateBuilder().subject_name(subject)
         .issuer_name(issuer_cert.subject if issuer_cert else subject)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now + datetime.timedelta(days=valid[0]))
         .not_valid_after(now + datetime.timedelta(days=valid[1]))
         .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
         .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH if client
                                               else ExtendedKeyUsageOID.SERVER_AUTH]), critical=False))
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    if issuer_cert is not None:
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_cert.public_key()),
                            critical=False)
    return Cert(b.sign(issuer_key, _sign_alg(issuer_key)), key)


def make_crl(ca, revoked=(), next_update_days=7, last_update_days=-1):
    """A CRL of ca (a Cert) listing the serial numbers of the revoked Certs, as PEM text."""
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateRevocationListBuilder().issuer_name(ca.cert.subject)
         .last_update(now + datetime.timedelta(days=last_update_days))
         .next_update(now + datetime.timedelta(days=next_update_days)))
    for c in revoked:
        b = b.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(c.cert.serial_number)
                                      .revocation_date(now - datetime.timedelta(hours=1)).build())
    return b.sign(ca.key, _sign_alg(ca.key)).public_bytes(serialization.Encoding.PEM).decode()


def spki_pin(cert):
    """The "pin-sha256" text of a Cert's key."""
    der = cert.cert.public_key().public_bytes(serialization.Encoding.DER,
                                              serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()
