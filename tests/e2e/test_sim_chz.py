"""The marking fakes on their own: the CryptoPro tools answer like the real ones for the agent's
argument vectors, and the True API lets in only a real attached signature over its challenge."""

import base64
import json
import os
import subprocess

import pytest

from chz_support import OrgCert, csp_tools, true_api  # noqa: F401
from harness.http import request
from tools.sim import Answer, TestCA

PY = "/usr/bin/python3"


def tool(tools, name, *args, env=None, timeout=10):
    return subprocess.run([str(tools.directory / name), *map(str, args)], capture_output=True, timeout=timeout,
                          env={**os.environ, **(env or {})})


def sign(tools, tmp_path, data: bytes, *, detached=False, store="-my", thumbprint=None, env=None):
    src = tmp_path / "in.bin"
    src.write_bytes(data)
    dst = tmp_path / "in.bin.sig"
    dst.unlink(missing_ok=True)
    args = ["-sfsign", "-sign", "-in", src, "-out", dst, store, thumbprint or tools.thumbprint(), "-add", "-addsigtime"]
    done = tool(tools, "csptest", *args, *(["-detached"] if detached else []), env=env)
    return done, (dst.read_bytes() if dst.exists() else None)


def sign_in(api, signature: bytes, key=None):
    challenge = json.loads(request("GET", api.base + "/auth/key").body)
    body = {"uuid": key or challenge["uuid"], "data": base64.b64encode(signature).decode()}
    return challenge, request("POST", api.base + "/auth/simpleSignIn", json.dumps(body),
                              {"Content-Type": "application/json"})


def test_listing_and_enumeration_in_cp866(csp_tools):
    tools = csp_tools(OrgCert(person_inn="500100732259"))
    done = tool(tools, "certmgr", "-list", "-store", "uMy")
    assert done.returncode == 0
    text = done.stdout.decode("cp866")
    assert "1-------\n" in text
    assert f"SHA1 отпечаток      : {tools.thumbprint().lower()}\n" in text
    assert "Субъект             : ИНН ЮЛ=7701234567, ОГРН=1027700132195, ИНН=500100732259, C=RU" in text
    with pytest.raises(UnicodeDecodeError):
        done.stdout.decode("utf-8")

    empty = tool(tools, "certmgr", "-list", "-store", "mMy")
    assert empty.returncode != 0 and "Empty certificate list" in empty.stdout.decode("cp866")

    done = tool(tools, "csptest", "-keyset", "-enum_cont", "-verifycontext", "-fqcn")
    assert done.returncode == 0 and "\\\\.\\HDIMAGE\\romashka\n" in done.stdout.decode("cp866")

    bad = tool(tools, "csptest", "-keyset", "-enum_cont")
    assert bad.returncode != 0 and b"Unknown argument" in bad.stderr
    assert [c[0] for c in tools.calls()] == ["certmgr", "certmgr", "csptest", "csptest"]


def test_signatures_verify_and_scenarios_fail_like_the_tools(csp_tools, true_api, tmp_path):
    tools = csp_tools()
    done, sig = sign(tools, tmp_path, b"payload")
    assert done.returncode == 0, done.stderr
    verify = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-CAfile",
                             str(tools.ca_file), "-purpose", "any"], input=sig, capture_output=True)
    assert verify.returncode == 0 and verify.stdout == b"payload"

    done, sig = sign(tools, tmp_path, b"payload", store="-MY")
    assert done.returncode != 0 and b"Cannot find machine certificate" in done.stderr and sig is None

    for scenario, words in [("wrong_pin", b"wrong PIN"), ("no_token", b"Smart card not present"),
                            ("no_cert", b"Cannot find user certificate")]:
        done, sig = sign(tools, tmp_path, b"x", env={"VORTA_SIM_CSP_SCENARIO": scenario})
        assert done.returncode != 0 and words in done.stderr and sig is None, scenario

    tools.set_scenario("hang")
    with pytest.raises(subprocess.TimeoutExpired):
        tool(tools, "csptest", "-keyset", "-enum_cont", "-verifycontext", "-fqcn", timeout=1)


def test_service_scenario_is_mended_by_installing_into_the_machine_store(csp_tools, tmp_path):
    tools = csp_tools(scenario="service")
    done, _ = sign(tools, tmp_path, b"x")
    assert b"Cannot find user certificate" in done.stderr
    assert tool(tools, "certmgr", "-inst", "-store", "mMy", "-cont", "\\\\.\\HDIMAGE\\nope").returncode != 0
    assert tool(tools, "certmgr", "-inst", "-store", "mMy", "-cont", "\\\\.\\HDIMAGE\\romashka").returncode == 0
    assert tools.stores()["mMy"] == [tools.thumbprint()]
    done, sig = sign(tools, tmp_path, b"x", store="-MY")
    assert done.returncode == 0 and sig


def test_true_api_takes_only_an_attached_signature_over_its_challenge(csp_tools, true_api, tmp_path):
    tools = csp_tools()
    challenge = json.loads(request("GET", true_api.base + "/auth/key").body)
    assert challenge["uuid"] and len(challenge["data"]) >= 16

    def signed(data, **kw):
        return sign(tools, tmp_path, data, **kw)[1]

    # The right signature: a token, once.
    body = {"uuid": challenge["uuid"], "data": base64.b64encode(signed(challenge["data"].encode())).decode()}
    ok = request("POST", true_api.base + "/auth/simpleSignIn", json.dumps(body))
    assert ok.status == 200 and json.loads(ok.body)["token"] == true_api.tokens[0]
    again = request("POST", true_api.base + "/auth/simpleSignIn", json.dumps(body))
    assert again.status == 400 and "already used" in json.loads(again.body)["error_message"]

    # Wrong uuid, detached, other data, another authority, not base64.
    _, r = sign_in(true_api, b"x", key="no-such-uuid")
    assert r.status == 400
    c = json.loads(request("GET", true_api.base + "/auth/key").body)
    r = request("POST", true_api.base + "/auth/simpleSignIn",
                json.dumps({"uuid": c["uuid"], "data": base64.b64encode(signed(c["data"].encode(), detached=True)).decode()}))
    assert r.status == 401 and "detached" in json.loads(r.body)["error_message"]
    _, r = sign_in(true_api, signed(b"some other text"))
    assert r.status == 401 and "not the challenge" in json.loads(r.body)["error_message"]
    true_api.trust = TestCA(tmp_path / "other").ca_file
    c = json.loads(request("GET", true_api.base + "/auth/key").body)
    r = request("POST", true_api.base + "/auth/simpleSignIn",
                json.dumps({"uuid": c["uuid"], "data": base64.b64encode(signed(c["data"].encode())).decode()}))
    assert r.status == 401 and "does not verify" in json.loads(r.body)["error_message"]
    r = request("POST", true_api.base + "/auth/simpleSignIn", json.dumps({"uuid": c["uuid"], "data": "%%%"}))
    assert r.status == 400
    assert len(true_api.tokens) == 1


def test_true_api_scripted_answers(true_api):
    true_api.set_answer("GET", "/auth/key", Answer(200, "not json"))
    assert request("GET", true_api.base + "/auth/key").body == b"not json"
    true_api.set_answer("GET", "/auth/key", Answer(hang=True))
    with pytest.raises(OSError):
        request("GET", true_api.base + "/auth/key", timeout=0.5)
    true_api.set_answer("GET", "/auth/key", None)
    assert request("GET", true_api.base + "/auth/key").status == 200
    assert request("GET", true_api.url + "/elsewhere").status == 404


@pytest.mark.parametrize("module", ["tools.sim.cryptopro", "tools.sim.trueapi"])
def test_runnable_alone(module):
    done = subprocess.run([PY, "-m", module, "--help"], capture_output=True, text=True, timeout=30,
                          cwd=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    assert done.returncode == 0 and "usage:" in done.stdout
    assert "RuntimeWarning" not in done.stderr
