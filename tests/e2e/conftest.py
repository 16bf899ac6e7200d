"""Fixtures of the end-to-end tests: the fakes of the agent's outside parties, each on its own
ephemeral 127.0.0.1 port, a configuration file pointing at them, and the built agent.

A test that lets the agent break the tunnel or control API contract fails in teardown, listing
the cloud's `violations`; mark it `cloud_violations_ok` when the faults are the point.
"""

import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

from harness import AgentProcess, kill_leftovers, require_agent_bin, write_agent_config  # noqa: E402
from tools.sim import ConnectProxy, FakeCloud, FakeUTM, Socks5Proxy, TestCA  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "cloud_violations_ok: the test expects the fake cloud to "
                                       "record contract violations")


@pytest.fixture(autouse=True)
def _reap_agents():
    yield
    kill_leftovers()


@pytest.fixture
def agent_bin() -> Path:
    """Path of the built agent; skips the test when there is none."""
    return require_agent_bin()


@pytest.fixture
def utm():
    with FakeUTM() as fake:
        yield fake


def _checked(request, fake: FakeCloud) -> None:
    faults = fake.violations.items()
    if faults and request.node.get_closest_marker("cloud_violations_ok") is None:
        pytest.fail("the cloud saw contract violations:\n  " + "\n  ".join(faults), pytrace=False)


@pytest.fixture
def cloud(request):
    with FakeCloud() as fake:
        yield fake
    _checked(request, fake)


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory) -> TestCA:
    """A test certificate authority; its `ca_file` is what SSL_CERT_FILE should name."""
    return TestCA(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def tls_cloud(request, test_ca):
    """The cloud over wss/https, with a certificate from `test_ca`."""
    with FakeCloud(tls=test_ca) as fake:
        yield fake
    _checked(request, fake)


@pytest.fixture
def connect_proxy():
    with ConnectProxy() as proxy:
        yield proxy


@pytest.fixture
def socks_proxy():
    with Socks5Proxy() as proxy:
        yield proxy


@pytest.fixture
def config_file(tmp_path, utm, cloud):
    """Factory: config_file(path=None, cloud=None, **overrides) writes vorta-egais.yaml (or
    `path`) in the test's temporary directory, pointing at `utm` and at `cloud` (or the given
    one, e.g. `tls_cloud`), and gives its path. Overrides are top-level keys; nested mappings
    merge and None removes a key: config_file(advanced={"no_utm": True}, session={"token": ""})."""

    def make(path=None, cloud=cloud, **overrides) -> Path:
        return write_agent_config(Path(path) if path else tmp_path / "vorta-egais.yaml", utm, cloud, overrides)

    return make


@pytest.fixture
def start_agent(agent_bin, tmp_path):
    """Factory: start_agent(*args, env=None, stdin=None, cwd=None) starts the agent in the
    background (working directory: the test's temporary directory) and gives its AgentProcess;
    any that still runs at the end of the test is killed."""
    started = []

    def start(*args, env=None, stdin=None, cwd=None) -> AgentProcess:
        proc = AgentProcess(args, env=env, stdin=stdin, cwd=cwd or tmp_path, binary=agent_bin).start()
        started.append(proc)
        return proc

    yield start
    for proc in started:
        proc.kill()
