"""Fake CryptoPro CSP tools: a directory with executable `csptest` and `certmgr` (both the file
`cryptopro_tool.py`), qualified-signature-like test certificates and their keys issued by a test
authority, and the state the tools share. Point the agent at the directory with `--csp-dir` or
`chestnyznak.cryptopro_dir`; the fake True API verifies the signatures with `ca_file`.

    python3 -m tools.sim.cryptopro DIR [--scenario wrong_pin] [--certs 2]
"""

import argparse
import datetime
import hashlib
import json
import os
import shutil
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID, ObjectIdentifier

from .tls import TestCA

TOOL_SOURCE = Path(__file__).with_name("cryptopro_tool.py")
TOOLS = ("csptest", "certmgr")
SCENARIOS = ("ok", "no_cert", "no_token", "wrong_pin", "machine_only", "service", "hang")

# Russian qualified-certificate name attributes.
OID_INN_LE = ObjectIdentifier("1.2.643.100.4")     # ИНН ЮЛ, the organisation's taxpayer number
OID_OGRN = ObjectIdentifier("1.2.643.100.1")       # ОГРН
OID_INN = ObjectIdentifier("1.2.643.3.131.1.1")    # ИНН of a person


@dataclass
class OrgCert:
    """One organisation certificate and the key container that holds its key."""

    name: str = 'ООО "Ромашка"'
    inn: str = "7701234567"
    ogrn: str = "1027700132195"
    person_inn: Optional[str] = None  # the director's own number, written after the organisation's
    container: str = "\\\\.\\HDIMAGE\\romashka"
    stores: Sequence[str] = ("uMy",)
    valid_days: int = 365

    def subject_text(self) -> str:
        """The subject as certmgr prints it."""
        parts = [f"ИНН ЮЛ={self.inn}", f"ОГРН={self.ogrn}"]
        if self.person_inn:
            parts.append(f"ИНН={self.person_inn}")
        parts += ["C=RU", "L=Москва", f"O={self.name}", f"CN={self.name}"]
        return ", ".join(parts)


class FakeCryptoPro:
    """Creates the tools' directory. Certificates are issued by `ca` (a new test authority in
    `directory/ca` when none is given); each is listed in the stores it names."""

    def __init__(self, directory, *, ca: Optional[TestCA] = None, certs: Sequence[OrgCert] = (OrgCert(),),
                 scenario: str = "ok") -> None:
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.ca = ca or TestCA(self.directory / "ca")
        for tool in TOOLS:
            path = self.directory / tool
            shutil.copyfile(TOOL_SOURCE, path)
            os.chmod(path, 0o755)
        (self.directory / "certs").mkdir(exist_ok=True)
        records = [self._issue(n, org) for n, org in enumerate(certs, 1)]
        stores: Dict[str, List[str]] = {"uMy": [], "mMy": []}
        for org, rec in zip(certs, records):
            for store in org.stores:
                stores[store].append(rec["thumbprint"])
        self._write_state({"certs": records, "stores": stores})
        self.set_scenario(scenario)
        self.calls_log.unlink(missing_ok=True)

    # -- what the tests look at ------------------------------------------------------------

    @property
    def ca_file(self) -> Path:
        return self.ca.ca_file

    @property
    def calls_log(self) -> Path:
        return self.directory / "calls.log"

    @property
    def certs(self) -> List[Dict[str, Any]]:
        """The certificates: thumbprint (upper case), subject, inn, container, files."""
        return self._state()["certs"]

    def thumbprint(self, n: int = 0) -> str:
        return self.certs[n]["thumbprint"]

    def stores(self) -> Dict[str, List[str]]:
        return self._state()["stores"]

    def calls(self) -> List[List[str]]:
        """Every tool run so far: the tool's name followed by its arguments."""
        if not self.calls_log.exists():
            return []
        return [json.loads(line) for line in self.calls_log.read_text(encoding="utf-8").splitlines() if line]

    def set_scenario(self, name: str) -> None:
        if name not in SCENARIOS:
            raise ValueError(f"unknown scenario {name!r}; one of {', '.join(SCENARIOS)}")
        (self.directory / "scenario").write_text(name + "\n", encoding="utf-8")

    # -- internals -------------------------------------------------------------------------

    def _state(self) -> Dict[str, Any]:
        return json.loads((self.directory / "cryptopro.json").read_text(encoding="utf-8"))

    def _write_state(self, state: Dict[str, Any]) -> None:
        path = self.directory / "cryptopro.json"
        tmp = path.with_name(path.name + ".tmp")
        tmp.write_text(json.dumps(state, ensure_ascii=False, indent=2), encoding="utf-8")
        os.replace(tmp, path)

    def _issue(self, n: int, org: OrgCert) -> Dict[str, Any]:
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=org.valid_days)
        attrs = [x509.NameAttribute(OID_INN_LE, org.inn), x509.NameAttribute(OID_OGRN, org.ogrn)]
        if org.person_inn:
            attrs.append(x509.NameAttribute(OID_INN, org.person_inn))
        attrs += [x509.NameAttribute(NameOID.COUNTRY_NAME, "RU"), x509.NameAttribute(NameOID.LOCALITY_NAME, "Москва"),
                  x509.NameAttribute(NameOID.ORGANIZATION_NAME, org.name),
                  x509.NameAttribute(NameOID.COMMON_NAME, org.name)]
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (
            x509.CertificateBuilder()
            .subject_name(x509.Name(attrs))
            .issuer_name(self.ca.ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start)
            .not_valid_after(end)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(True, True, False, False, False, False, False, False, False), critical=True)
            .sign(self.ca.ca_key, hashes.SHA256())
        )
        der = cert.public_bytes(serialization.Encoding.DER)
        cert_file, key_file = f"certs/{n}.pem", f"certs/{n}-key.pem"
        (self.directory / cert_file).write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        (self.directory / key_file).write_bytes(key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
        os.chmod(self.directory / key_file, 0o600)
        issuer = self.ca.ca_cert.subject.rfc4514_string()
        return {
            "thumbprint": hashlib.sha1(der).hexdigest().upper(),
            "subject": org.subject_text(),
            "issuer": issuer,
            "inn": org.inn,
            "serial": format(cert.serial_number, "x"),
            "not_before": start.strftime("%d/%m/%Y  %H:%M:%S UTC"),
            "not_after": end.strftime("%d/%m/%Y  %H:%M:%S UTC"),
            "container": org.container,
            "cert": cert_file,
            "key": key_file,
        }


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m tools.sim.cryptopro", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("directory", type=Path, help="where to put csptest, certmgr and their state")
    p.add_argument("--scenario", default="ok", choices=SCENARIOS, help="failure to play (default: ok)")
    p.add_argument("--certs", type=int, default=1, metavar="N",
                   help="organisation certificates, each with its own INN (default: 1)")
    args = p.parse_args(argv)
    orgs = [OrgCert(name=f'ООО "Ромашка-{n}"' if n else 'ООО "Ромашка"', inn=str(7701234567 + n),
                      container=f"\\\\.\\HDIMAGE\\romashka{n or ''}") for n in range(args.certs)]
    fake = FakeCryptoPro(args.directory, certs=orgs, scenario=args.scenario)
    print(f"fake CryptoPro tools in {fake.directory}")
    for c in fake.certs:
        print(f"  {c['thumbprint']}  {c['subject']}")
    print(f"test authority: {fake.ca_file}")
    print(f"scenario: {args.scenario} (change it with: echo NAME > {fake.directory / 'scenario'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
