#!/usr/bin/python3
"""Fake CryptoPro CSP command-line tools for the vorta-egais simulator.

This one file is installed twice, as `csptest` and as `certmgr`, in a directory that also holds
the fake's state (`cryptopro.json`: the certificates, their key containers and what each
personal store lists). It accepts exactly the argument vectors that the agent uses, answers in
the Russian console's code page (CP866) like the real tools on Windows, and signs for real:
`openssl cms` over the test certificate and key of the chosen certificate, DER bytes in the
output file.

Failures are chosen by a scenario: the environment variable VORTA_SIM_CSP_SCENARIO, else the
text of the file `scenario` beside the tools, else "ok":

  ok             everything works
  no_cert        no certificate in either store; signing finds none
  no_token       the token is not plugged: the stores list the certificate, signing fails
  wrong_pin      signing fails because of the PIN
  machine_only   the certificate is listed in the computer's store only
  service        listed in the user's store, but signing from it finds nothing (the agent
                 runs as a service); `certmgr -inst` into the computer's store mends it
  hang           csptest never ends

Every call is appended as a JSON list (tool name, then the arguments) to `calls.log`.
Only the standard library is used, so that the tools start fast.
"""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STATE = os.path.join(HERE, "cryptopro.json")
SCENARIOS = ("ok", "no_cert", "no_token", "wrong_pin", "machine_only", "service", "hang")

HEADER_CERTMGR = ('Certmgr 1.1 (c) "Crypto-Pro",  2007-2024.\n'
                  "Программа для работы с сертификатами, CRL и хранилищами.\n\n")
HEADER_CSPTEST = "CSP (Type:80) v5.0.10003 KC2 Release Ver:5.0.12000 OS:Linux CPU:AMD64 FastCode:READY:AVX.\n"
RULE = "=" * 77 + "\n"


def out(text: str, stream=None) -> None:
    """Console text in the Russian console's code page."""
    stream = stream or sys.stdout
    stream.buffer.write(text.encode("cp866", "replace"))
    stream.buffer.flush()


def scenario() -> str:
    name = os.environ.get("VORTA_SIM_CSP_SCENARIO", "").strip()
    if not name:
        try:
            with open(os.path.join(HERE, "scenario"), encoding="utf-8") as f:
                name = f.read().strip()
        except OSError:
            name = ""
    return name or "ok"


def load_state() -> dict:
    with open(STATE, encoding="utf-8") as f:
        return json.load(f)


def save_state(state: dict) -> None:
    tmp = STATE + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f, ensure_ascii=False, indent=2)
    os.replace(tmp, STATE)


def record(tool: str, args) -> None:
    with open(os.path.join(HERE, "calls.log"), "a", encoding="utf-8") as f:
        f.write(json.dumps([tool] + list(args), ensure_ascii=False) + "\n")


def listed(state: dict, store: str, scen: str) -> list:
    """Thumbprints that a store lists under the scenario."""
    every = [c["thumbprint"] for c in state["certs"]]
    if scen == "no_cert":
        return []
    if scen == "machine_only":
        return [] if store == "uMy" else every
    return list(state["stores"].get(store, []))


def cert_by_thumbprint(state: dict, thumbprint: str):
    for c in state["certs"]:
        if c["thumbprint"].upper() == thumbprint.upper():
            return c
    return None


# ---- certmgr -----------------------------------------------------------------------------

def certmgr(args, state: dict, scen: str) -> int:
    if len(args) == 3 and args[0] == "-list" and args[1] == "-store" and args[2] in ("uMy", "mMy"):
        return certmgr_list(state, listed(state, args[2], scen))
    if len(args) == 5 and args[:4] == ["-inst", "-store", "mMy", "-cont"]:
        return certmgr_install(state, args[4], scen)
    out(HEADER_CERTMGR + "Неизвестная команда или неверные аргументы.\n[ErrorCode: 0x00000057]\n", sys.stderr)
    return 1


def certmgr_list(state: dict, thumbprints: list) -> int:
    text = HEADER_CERTMGR + RULE
    if not thumbprints:
        out(text + "Empty certificate list\n" + RULE + "\n[ErrorCode: 0x8010002c]\n")
        return 1
    for n, thumb in enumerate(thumbprints, 1):
        c = cert_by_thumbprint(state, thumb)
        text += (f"{n}-------\n"
                 f"Издатель            : {c['issuer']}\n"
                 f"Субъект             : {c['subject']}\n"
                 f"Серийный номер      : 0x{c['serial']}\n"
                 f"SHA1 отпечаток      : {c['thumbprint'].lower()}\n"
                 f"Алгоритм подписи    : ECDSA-SHA256\n"
                 f"Действителен с      : {c['not_before']}\n"
                 f"Действителен по     : {c['not_after']}\n"
                 f"Ссылка на ключ      : Есть\n"
                 f"Контейнер           : {c['container']}\n")
    out(text + RULE + "\n[ErrorCode: 0x00000000]\n")
    return 0


def certmgr_install(state: dict, container: str, scen: str) -> int:
    match = [c for c in state["certs"] if c["container"] == container]
    if scen in ("no_token", "no_cert") or not match:
        out(HEADER_CERTMGR + f"Контейнер не найден: {container}\n[ErrorCode: 0x80090016]\n", sys.stderr)
        return 1
    machine = state["stores"].setdefault("mMy", [])
    if match[0]["thumbprint"] not in machine:
        machine.append(match[0]["thumbprint"])
        save_state(state)
    out(HEADER_CERTMGR + "Установка сертификата в хранилище mMy выполнена.\n[ErrorCode: 0x00000000]\n")
    return 0


# ---- csptest -----------------------------------------------------------------------------

def csptest(args, state: dict, scen: str) -> int:
    if scen == "hang":
        while True:
            time.sleep(3600)
    if args == ["-keyset", "-enum_cont", "-verifycontext", "-fqcn"]:
        return enum_containers(state, scen)
    if (len(args) in (10, 11) and args[:3] == ["-sfsign", "-sign", "-in"] and args[4] == "-out"
            and args[6] in ("-my", "-MY") and args[8:10] == ["-add", "-addsigtime"]
            and (len(args) == 10 or args[10] == "-detached")):
        return sign(state, scen, args[3], args[5], args[6] == "-MY", args[7], len(args) == 11)
    out(HEADER_CSPTEST + "Unknown argument or command in: " + " ".join(args) + "\n[ErrorCode: 0x00000057]\n",
        sys.stderr)
    return 1


def enum_containers(state: dict, scen: str) -> int:
    if scen in ("no_token", "no_cert"):
        out(HEADER_CSPTEST + "CryptAcquireContext() failed\nError number 0x8010000c (2148532236).\n"
            "Smart card not present.\n[ErrorCode: 0x8010000c]\n", sys.stderr)
        return 1
    text = HEADER_CSPTEST + "AcquireContext: OK. HCRYPTPROV: 6679203\n"
    for c in state["certs"]:
        text += c["container"] + "\n"
    out(text + "OK.\nTotal: SYS: 0,000 sec USR: 0,010 sec UTC: 0,080 sec\n[ErrorCode: 0x00000000]\n")
    return 0


def sign(state: dict, scen: str, src: str, dst: str, machine: bool, thumbprint: str, detached: bool) -> int:
    if scen == "no_token":
        out(HEADER_CSPTEST + "Error: Smart card not present.\n[ErrorCode: 0x8010000c]\n", sys.stderr)
        return 1
    if scen == "wrong_pin":
        out(HEADER_CSPTEST + "Error: The card cannot be accessed because the wrong PIN was presented.\n"
            "[ErrorCode: 0x8010006b]\n", sys.stderr)
        return 1
    store = "mMy" if machine else "uMy"
    visible = listed(state, store, scen)
    if scen == "service" and not machine:
        visible = []  # the service account's own store holds nothing
    cert = cert_by_thumbprint(state, thumbprint)
    if cert is None or cert["thumbprint"] not in visible:
        where = "machine" if machine else "user"
        out(HEADER_CSPTEST + f"Cannot find {where} certificate with thumbprint {thumbprint}\n"
            "[ErrorCode: 0x80092004]\n", sys.stderr)
        return 1
    cmd = ["openssl", "cms", "-sign", "-binary", "-in", src, "-signer", os.path.join(HERE, cert["cert"]),
           "-inkey", os.path.join(HERE, cert["key"]), "-outform", "DER", "-out", dst]
    if not detached:
        cmd.append("-nodetach")
    done = subprocess.run(cmd, capture_output=True)
    if done.returncode != 0:
        out(HEADER_CSPTEST + "Signature creation failed: " + done.stderr.decode("utf-8", "replace")
            + "[ErrorCode: 0x80090020]\n", sys.stderr)
        return 1
    out(HEADER_CSPTEST + "Подпись создана успешно.\n[ErrorCode: 0x00000000]\n")
    return 0


def main() -> int:
    tool = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    record(tool, args)
    scen = scenario()
    if scen not in SCENARIOS:
        out(f"unknown scenario {scen!r}; one of {', '.join(SCENARIOS)}\n", sys.stderr)
        return 2
    state = load_state()
    if tool == "certmgr":
        return certmgr(args, state, scen)
    if tool == "csptest":
        return csptest(args, state, scen)
    out(f"{tool}: run this file as csptest or certmgr\n", sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
