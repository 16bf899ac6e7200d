"""`vorta-egais configure`: the setup wizard driven through standard input against the
simulator's UTM and cloud, as a person at the console would answer it.

The wizard's cloud check opens TCP port 443 on the host of `activation_url`, and the activation
posts to `activation_url` itself. So the tests point `activation_url` at the fake cloud on
http://127.0.0.1:<its port> and listen on 127.0.0.1:443 beside it (binding port 443 needs
root; those tests are skipped otherwise)."""

import os
import signal
import socket
import threading
from pathlib import Path

import pytest

from harness import run_agent
from tools.sim import FakeUTM

STANDARD_PORTS = [8080, 8081, 8082, 8090, 8083, 9000, 80]
CODE = "ACT-E2E-0001"


def listening(port: int) -> bool:
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


class PortListener:
    """Accepts TCP connections on 127.0.0.1:443 and closes them: the cloud host's HTTPS port as
    far as a plain connection check can tell."""

    def __init__(self) -> None:
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Other test runs on this machine may listen there too; they can share the port.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.bind(("127.0.0.1", 443))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            conn.close()

    def close(self) -> None:
        self._stop.set()
        self._thread.join(2)
        self.sock.close()


@pytest.fixture
def cloud_port_443():
    if os.geteuid() != 0:
        pytest.skip("listening on port 443 needs root")
    try:
        listener = PortListener()
    except OSError as e:
        pytest.skip(f"cannot listen on 127.0.0.1:443: {e}")
    yield listener
    listener.close()


@pytest.fixture
def wizard_env(cloud, cloud_port_443):
    """The environment of a fresh configuration that activates at the fake cloud."""
    cloud.add_activation_code(CODE, connection_id="conn-e2e", fsrar_id="030000000777")
    return {"VORTA_EGAIS_ACTIVATION_URL": cloud.control_url}


@pytest.fixture
def standard_ports_free():
    busy = [p for p in STANDARD_PORTS if listening(p)]
    if busy:
        pytest.skip(f"something listens on standard UTM ports of this machine: {busy}")


@pytest.fixture
def cfg_path(tmp_path) -> Path:
    return tmp_path / "vorta-egais.yaml"


def check(label: str, detail: str) -> str:
    return f"  [✓]  {label:<40} ({detail})\n"


def saved_text(path: Path):
    """The file the agent wrote, every scalar as its text (the agent writes digit strings such
    as 030000000777 unquoted, which a YAML 1.1 reader would take for numbers)."""
    try:
        import yaml
    except ImportError:  # pragma: no cover - depends on the machine
        pytest.skip("python3-yaml is not installed")
    with open(path, encoding="utf-8") as f:
        return yaml.load(f, Loader=yaml.BaseLoader)


def configure(cfg_path: Path, *args, stdin: str = "", env=None, timeout: float = 30):
    return run_agent(["configure", "--config", cfg_path, *args], stdin=stdin, env=env, timeout=timeout)


def test_no_utm_configuration_is_accepted_by_run(agent_bin, cloud, wizard_env, cfg_path, start_agent):
    r = configure(cfg_path, "--no-utm", stdin=f"  {CODE}  \n2\nn\n", env=wizard_env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stderr == ""
    assert check("УТМ пропущен (--no-utm)", "режим без EGAIS") in r.stdout
    assert check("Подключение к облаку VORTA", "127.0.0.1") in r.stdout
    assert check("Активация агента", "conn-e2e") in r.stdout
    assert CODE not in r.stdout

    req = cloud.activate.wait_request(timeout=1)
    assert req.json["code"] == CODE
    assert isinstance(req.json["agent_version"], str) and req.json["agent_version"]

    saved = saved_text(cfg_path)
    assert saved["advanced"]["no_utm"] == "true"
    assert saved["advanced"]["activation_url"] == cloud.control_url
    assert [e["url"] for e in saved["advanced"]["tunnel_pool"]] == [cloud.tunnel_url]
    assert saved["log_level"] == "debug"
    session = saved["session"]
    assert session["connection_id"] == "conn-e2e"
    assert session["fsrar_id"] == "030000000777"
    assert session["company_id"] and session["expires_at"]
    assert session["token"].startswith("enc:v1:")

    agent = start_agent("run", "--config", cfg_path)
    agent.wait_for_log("туннель установлен", timeout=15)
    handshake = cloud.handshakes.items()[-1]
    assert handshake.header("X-Connection-Id") == "conn-e2e"
    assert handshake.header("Authorization") in {f"Bearer {t}" for t in cloud.tokens}
    assert agent.stop(signal.SIGINT) == 0


def test_one_found_utm_accepted_with_cyrillic_yes(agent_bin, wizard_env, cfg_path):
    others = [p for p in STANDARD_PORTS if p != 8080 and listening(p)]
    if listening(8080) or others:
        pytest.skip("the standard UTM ports of this machine are not free")
    with FakeUTM(port=8080) as utm:
        r = configure(cfg_path, stdin=f"Д\n{CODE}\n\nn\n", env=wizard_env)
        assert r.returncode == 0, r.stdout + r.stderr
        assert f"  [✓]  {'http://localhost:8080':<30} УТМ найден  (v4.2.0)\n" in r.stdout
        for port in STANDARD_PORTS[1:]:
            assert f"  [ ]  {f'http://localhost:{port}':<30} порт закрыт\n" in r.stdout
        assert "УТМ обнаружен по адресу http://localhost:8080.\nИспользовать его? [Y/n] " in r.stdout
        assert check("УТМ доступен", "http://localhost:8080  (v4.2.0)") in r.stdout
        utm.wait_request("GET", "/info/version", timeout=1)
    saved = saved_text(cfg_path)
    assert saved["utm_url"] == "http://localhost:8080"
    assert saved["log_level"] == "info"
    assert saved["advanced"].get("no_utm", "false") == "false"
    assert r.stdout.endswith(f"Файл конфигурации: {cfg_path}\n\n")


def test_manual_entry_refuses_an_address_without_scheme_and_one_that_is_not_a_utm(
        agent_bin, standard_ports_free, utm, cfg_path):
    utm.set_version("<html>router admin</html>")
    r = configure(cfg_path, stdin=f"localhost:8080\n{utm.url}\n\n")
    assert r.returncode == 1
    out = r.stdout
    assert "[✗]  УТМ не найден на стандартных портах.\n" in out
    assert ("или нажмите Ctrl-C для отмены: URL должен начинаться с http:// или https://\n"
            "Введите URL УТМ вручную (например, http://localhost:8090)\n") in out
    assert (f"По адресу {utm.url} что-то отвечает, но это не похоже на УТМ.\n"
            "Использовать этот адрес всё равно, без EGAIS/УТМ? [y/N] "
            "Введите URL УТМ вручную") in out
    # The input ends at the next question: the wizard stops instead of asking forever.
    assert r.stderr == "\nНастройка прервана: стандартный ввод закончился — конфигурация не сохранена\n"
    assert not cfg_path.exists()


def test_relay_with_inn(agent_bin, utm, wizard_env, cfg_path):
    r = configure(cfg_path, "--relay", "--inn", "7701234567", stdin=f"{CODE}\n\nn\n", env=wizard_env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.endswith("\n✓ Агент настроен как ЧЗ-relay. Запустите: vorta-egais run\n")
    assert "ИНН организации" not in r.stdout
    saved = saved_text(cfg_path)
    assert saved["chestnyznak"]["mode"] == "relay"
    assert saved["chestnyznak"]["inn"] == "7701234567"
    assert saved["advanced"]["no_utm"] == "true"
    assert len(utm.requests) == 0


def test_relay_key_is_stored_wrapped_without_dialogue(agent_bin, config_file, cfg_path):
    config_file(cfg_path)
    before = saved_text(cfg_path)
    r = configure(cfg_path, "--relay-key", "RK-company-42")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "✓ Relay-ключ сохранён\n"
    text = cfg_path.read_text(encoding="utf-8")
    assert "RK-company-42" not in text
    after = saved_text(cfg_path)
    assert after["chestnyznak"]["relay_key"].startswith("enc:v1:")
    assert after["utm_url"] == before["utm_url"]
    assert after["advanced"]["tunnel_pool"] == before["advanced"]["tunnel_pool"]
    assert after["session"]["connection_id"] == before["session"]["connection_id"]


@pytest.mark.parametrize("damaged", [None, "utm_url: [broken\n"])
def test_relay_key_on_a_missing_or_damaged_file_starts_fresh(agent_bin, cfg_path, damaged):
    if damaged is not None:
        cfg_path.write_text(damaged, encoding="utf-8")
    r = configure(cfg_path, "--relay-key", "RK-7")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "✓ Relay-ключ сохранён\n"
    saved = saved_text(cfg_path)
    assert saved["chestnyznak"]["relay_key"].startswith("enc:v1:")
    assert saved["utm_url"] == "http://localhost:8080"
    assert saved["advanced"]["scrape_interval_s"] == "10"
    if damaged is not None:
        assert (cfg_path.parent / (cfg_path.name + ".bad")).read_text(encoding="utf-8") == damaged


def test_end_of_input_at_the_activation_code_saves_nothing(agent_bin, cloud, wizard_env, cfg_path):
    r = configure(cfg_path, "--no-utm", stdin="", env=wizard_env)
    assert r.returncode == 1
    assert r.stdout.endswith("Код активации агента (из личного кабинета VORTA): ")
    assert r.stderr == "\nНастройка прервана: стандартный ввод закончился — конфигурация не сохранена\n"
    assert not cfg_path.exists()
    assert len(cloud.activate.requests) == 0


def test_ctrl_c_while_waiting_for_an_answer(agent_bin, wizard_env, cfg_path, start_agent):
    agent = start_agent("configure", "--no-utm", "--config", cfg_path, env=wizard_env)
    agent.wait_for_stdout("Подключение к облаку VORTA", timeout=15)
    assert agent.running
    agent.send_signal(signal.SIGINT)
    assert agent.wait(timeout=5) == 1
    assert "Получен сигнал остановки" in agent.stderr
    assert agent.stderr.endswith(
        "\nНастройка прервана: получен сигнал остановки — конфигурация не сохранена\n")
    assert not cfg_path.exists()
