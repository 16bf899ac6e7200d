"""Fixtures of the marking tests: the fake CryptoPro tools (certificates issued by the session's
test authority) and the fake True API that trusts that authority, with the agent's environment
pointing both operator bases at it. Import them into a test module:

    from chz_support import chz_env, csp_tools, true_api  # noqa: F401

`marking` is the vendor cloud's fake marking API, which admits the session of the fake cloud.
"""

from pathlib import Path
from typing import Dict

import pytest

from tools.sim.cryptopro import OrgCert, FakeCryptoPro
from tools.sim.marking_cloud import FakeMarkingCloud
from tools.sim.trueapi import FakeTrueAPI

__all__ = ["OrgCert", "chz_env", "csp_tools", "marking", "true_api", "sign_files"]


@pytest.fixture
def csp_tools(tmp_path, test_ca):
    """Factory: csp_tools(*orgs, scenario="ok") gives a FakeCryptoPro in tmp_path/"csp" (one
    default certificate when no certificate is given)."""

    def make(*orgs: OrgCert, scenario: str = "ok") -> FakeCryptoPro:
        return FakeCryptoPro(tmp_path / "csp", ca=test_ca, certs=orgs or (OrgCert(),), scenario=scenario)

    return make


@pytest.fixture
def true_api(test_ca):
    with FakeTrueAPI(trust=test_ca.ca_file) as api:
        yield api


@pytest.fixture
def marking(cloud):
    with FakeMarkingCloud(session_tokens=(cloud.session["token"],)) as fake:
        yield fake
    assert not fake.violations.items(), fake.violations.items()


@pytest.fixture
def chz_env(tmp_path, true_api) -> Dict[str, str]:
    """Both operator bases at the fake True API, and a temporary directory of the test's own, so
    that the agent's signing files can be looked for."""
    tmp = tmp_path / "tmp"
    tmp.mkdir(exist_ok=True)
    return {"VORTA_EGAIS_CHZ_PROD_BASE": true_api.url, "VORTA_EGAIS_CHZ_SANDBOX_BASE": true_api.url,
            "TMPDIR": str(tmp)}


def sign_files(env: Dict[str, str]):
    """The agent's signing files left in the test's temporary directory."""
    return sorted(p.name for p in Path(env["TMPDIR"]).glob("vorta-cz-*"))
