"""A throw-away certificate authority and a server certificate for 127.0.0.1, localhost and
TEST_HOSTNAME.

The fakes serve TLS with the server certificate; the agent is made to trust the authority by
pointing SSL_CERT_FILE at `ca_file`.
"""

import datetime
import ipaddress
import os
import ssl
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


# A made-up name for the fakes (".test" is reserved for testing). The certificate covers it and
# the test proxies map it to 127.0.0.1, so an agent can be sent through a proxy by host name.
TEST_HOSTNAME = "cloud.vorta.test"


def _name(common_name: str) -> x509.Name:
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "vorta-egais simulator"),
        x509.NameAttribute(NameOID.COMMON_NAME, common_name),
    ])


def _pem_key(key: ec.EllipticCurvePrivateKey) -> bytes:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class TestCA:
    """Writes ca.pem, server.pem and server-key.pem into `directory`."""

    __test__ = False  # not a pytest test class

    def __init__(self, directory) -> None:
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        now = datetime.datetime.now(datetime.timezone.utc)
        start, end = now - datetime.timedelta(hours=1), now + datetime.timedelta(days=7)

        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_cert = (
            x509.CertificateBuilder()
            .subject_name(_name("vorta-egais simulator test CA"))
            .issuer_name(_name("vorta-egais simulator test CA"))
            .public_key(ca_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start)
            .not_valid_after(end)
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                           critical=True)
            .sign(ca_key, hashes.SHA256())
        )

        self._ca_key, self._ca_cert = ca_key, ca_cert
        key, cert = self._server_cert(["127.0.0.1", "localhost", TEST_HOSTNAME], start, end)

        # Kept so that other fakes can issue certificates under the same authority.
        self.ca_key, self.ca_cert = ca_key, ca_cert
        self.ca_file = self.directory / "ca.pem"
        self.cert_file = self.directory / "server.pem"
        self.key_file = self.directory / "server-key.pem"
        self.ca_file.write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
        self.cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        self.key_file.write_bytes(_pem_key(key))
        os.chmod(self.key_file, 0o600)

    def _server_cert(self, names, start, end):
        """A key and a certificate for `names` (IP addresses or DNS names), signed by the CA."""
        sans = []
        for n in names:
            try:
                sans.append(x509.IPAddress(ipaddress.ip_address(n)))
            except ValueError:
                sans.append(x509.DNSName(n))
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (
            x509.CertificateBuilder()
            .subject_name(_name(names[0]))
            .issuer_name(self._ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start)
            .not_valid_after(end)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.SubjectAlternativeName(sans), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(self._ca_key, hashes.SHA256())
        )
        return key, cert

    def issue(self, label: str, names, *, expired: bool = False):
        """Another server certificate from this CA, for `names`; `expired` makes one whose
        validity ended yesterday. Writes <label>.pem and <label>-key.pem and gives their paths."""
        now = datetime.datetime.now(datetime.timezone.utc)
        if expired:
            start, end = now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)
        else:
            start, end = now - datetime.timedelta(hours=1), now + datetime.timedelta(days=7)
        key, cert = self._server_cert(list(names), start, end)
        cert_file, key_file = self.directory / f"{label}.pem", self.directory / f"{label}-key.pem"
        cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        key_file.write_bytes(_pem_key(key))
        os.chmod(key_file, 0o600)
        return cert_file, key_file

    def server_context(self) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert_file, self.key_file)
        return ctx

    def client_context(self) -> ssl.SSLContext:
        """A client context that trusts only this authority (for self-tests and tools)."""
        return ssl.create_default_context(cafile=str(self.ca_file))
