"""`start chz`, `stop chz` and `status chz` as a user runs them, against the fake CryptoPro tools
and the fake True API: what they print, what they write, and that a failed start leaves the
configuration file exactly as it was."""

import datetime
import re
from pathlib import Path

import pytest

from chz_support import OrgCert, chz_env, csp_tools, sign_files, true_api  # noqa: F401
from harness import load_yaml, run_agent
from tools.sim import Answer, TestCA
from tools.sim.trueapi import FakeTrueAPI

SANDBOX_PATH = "/api/v3/true-api"
PIN_HINT = ("Подсказка: настройте сохранение PIN-кода в КриптоПро CSP\n"
            "  («Свойства контейнера» → «Запомнить пароль»). Это та же\n"
            "  настройка, которую использует УТМ для автономной работы.\n")


@pytest.fixture
def chz(agent_bin, config_file, chz_env):
    """chz(*args, env=None) runs `vorta-egais <args> --config <cfg>` with the marking
    environment; the configuration is made once per test (chz.config)."""

    class Runner:
        config: Path = config_file()

        def __call__(self, *args, env=None, timeout=30):
            return run_agent([*args, "--config", self.config], env={**chz_env, **(env or {})},
                             binary=agent_bin, timeout=timeout)

    return Runner()


EMPTY_MACHINE_STORE = "предупреждение: чтение mMy не удалось: certmgr -list -store mMy: exit status 1 (stderr: )\n"


def errors(res) -> str:
    """Standard error without the warning about the empty machine store: like the real tool, the
    fake's listing of an empty store ends with an error status, which start chz reports."""
    return res.stderr.replace(EMPTY_MACHINE_STORE, "")


def utc(text: str) -> datetime.datetime:
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def test_start_sandbox_then_status_stop_and_purge(chz, csp_tools, true_api, chz_env):
    tools = csp_tools()
    cert = tools.certs[0]
    res = chz("start", "chz", "--csp-dir", tools.directory, "--sandbox")
    assert res.returncode == 0, res.stderr
    base = true_api.url + SANDBOX_PATH
    out = res.stdout
    assert out.startswith(f"→ КриптоПро CSP: {tools.directory} (из --csp-dir)\n"
                          "→ Получение списка сертификатов через certmgr…\n"
                          "✓ Найдено сертификатов: 1\n"
                          "Доступные сертификаты:\n"
                          f"  [1] {cert['subject']} ИНН=7701234567 (до {cert['not_after']})\n"
                          f"      store=CurrentUser\\MY  thumbprint={cert['thumbprint']}\n"
                          "\n→ Выбран сертификат:\n"
                          f"    Subject:     {cert['subject']}\n"
                          f"    Thumbprint:  {cert['thumbprint']}\n"
                          "    ИНН:         7701234567\n"
                          f"    Действителен до: {cert['not_after']}\n"
                          "\n→ Тестовое подписание (32 случайных байта)…\n"
                          "✓ Тестовое подписание OK\n"
                          "\n"
                          f"→ Авторизация в True API: {base}\n"
                          f"   → GET {base}/auth/key\n"), out
    assert re.search(r"^   ✓ challenge получен: uuid=[0-9a-f-]{36}, data длина=32$", out, re.M)
    assert "   → подписание challenge через csptest\n" in out
    assert re.search(r"^   ✓ подпись готова: длина=\d+ байт$", out, re.M)
    assert f"   → POST {base}/auth/simpleSignIn\n" in out
    expiry = re.search(r"^✓ Bearer получен, действителен до (\S+)$", out, re.M).group(1)
    assert out.endswith("✓ Служба «Честный знак» активирована.\n"
                        "  ИНН:                 7701234567\n"
                        f"  Сертификат:          {cert['subject']}\n"
                        f"  Thumbprint:          {cert['thumbprint']}\n"
                        f"  Сертификат до:       {cert['not_after']}\n"
                        f"  Контур:              {base}\n"
                        f"  Bearer действителен: {expiry}\n"
                        "\nЕсли агент запущен, изменения подхватятся в течение 60 секунд.\n"), out
    assert res.stderr == EMPTY_MACHINE_STORE

    # The whole block is written; the bearer only wrapped, and nowhere on the console.
    token = true_api.tokens[-1]
    text = chz.config.read_text(encoding="utf-8")
    assert token not in text and token not in res.stdout + res.stderr
    block = load_yaml(chz.config)["chestnyznak"]
    assert block["enabled"] is True
    assert block["inn"] == "7701234567"
    assert block["cert_thumbprint"] == cert["thumbprint"]
    assert block["cert_store"] == "u"
    assert block["cryptopro_dir"] == str(tools.directory)
    assert block["base_url"] == base
    assert block["bearer"].startswith("enc:v1:")
    assert block["bearer_expires_at"] == expiry
    assert "last_error" not in block and "mode" not in block
    now = datetime.datetime.now(datetime.timezone.utc)
    assert abs((utc(expiry) - now) - datetime.timedelta(hours=10)) < datetime.timedelta(minutes=1)
    assert abs(utc(block["last_refresh_at"]) - now) < datetime.timedelta(minutes=1)
    assert sign_files(chz_env) == []

    res = chz("status", "chz")
    assert res.returncode == 0
    lines = res.stdout.splitlines()
    assert lines[:4] == ["Служба «Честный знак»: включена", "  ИНН:                  7701234567",
                         f"  Thumbprint:           {cert['thumbprint']}", f"  Контур:               {base}"]
    assert re.fullmatch(rf"  Bearer действителен:  {expiry} \(осталось (9h59m0s|10h0m0s)\)", lines[4]), lines[4]
    assert lines[5] == f"  Последнее обновление: {block['last_refresh_at']}"
    assert len(lines) == 6

    res = chz("stop", "chz")
    assert res.returncode == 0
    assert res.stdout == ("✓ Служба «Честный знак» отключена. Локальный bearer удалён.\n"
                          "  ИНН и thumbprint сохранены — для повторной активации достаточно 'vorta-egais start chz'.\n")
    block = load_yaml(chz.config)["chestnyznak"]
    assert block == {"enabled": False, "inn": "7701234567", "cert_thumbprint": cert["thumbprint"], "cert_store": "u",
                     "cryptopro_dir": str(tools.directory), "base_url": base}
    assert chz("status", "chz").stdout == ("Служба «Честный знак»: выключена\n"
                                           f"  Сохранён thumbprint: {cert['thumbprint']}\n"
                                           "  Сохранён ИНН:        7701234567\n"
                                           "  Для включения: vorta-egais start chz\n")

    res = chz("stop", "chz", "--purge")
    assert res.stdout == "✓ Служба «Честный знак» отключена. Локальный bearer удалён.\n"
    block = load_yaml(chz.config)["chestnyznak"]
    assert block == {"enabled": False, "cert_store": "u", "cryptopro_dir": str(tools.directory)}
    assert chz("status", "chz").stdout == "Служба «Честный знак»: выключена\n  Для включения: vorta-egais start chz\n"


def test_start_over_https_with_the_options_that_touch_other_blocks(agent_bin, config_file, csp_tools, test_ca,
                                                                   chz_env, tmp_path):
    tools = csp_tools()
    cfg = config_file(chestnyznak={"cryptopro_dir": str(tools.directory), "mode": "full"})
    with FakeTrueAPI(trust=test_ca.ca_file, tls=test_ca) as api:
        env = {**chz_env, "VORTA_EGAIS_CHZ_PROD_BASE": api.url, "SSL_CERT_FILE": str(test_ca.ca_file)}
        res = run_agent(["start", "chz", "--config", cfg, "--mode", " RELAY ", "--local-api-addr", "0.0.0.0:9000",
                         "--lmchz-endpoint", "http://127.0.0.1:5995"], env=env, binary=agent_bin, timeout=30)
        assert res.returncode == 0, res.stderr
        assert res.stdout.startswith(f"→ КриптоПро CSP: {tools.directory} (из vorta-egais.yaml)\n")
        assert f"→ Авторизация в True API: {api.base}\n" in res.stdout
        assert len(api.tokens) == 1
    data = load_yaml(cfg)
    assert data["chestnyznak"]["base_url"] == api.base  # production, no --sandbox
    assert data["chestnyznak"]["mode"] == "relay"
    assert data["local_api"]["addr"] == "0.0.0.0:9000"
    assert data["lmchz"] == {"endpoint": "http://127.0.0.1:5995", "enabled": True}

    # Any other mode leaves the stored one.
    with FakeTrueAPI(trust=test_ca.ca_file) as api:
        res = run_agent(["start", "chz", "--config", cfg, "--mode", "half"],
                        env={**chz_env, "VORTA_EGAIS_CHZ_PROD_BASE": api.url}, binary=agent_bin, timeout=30)
        assert res.returncode == 0, res.stderr
    assert load_yaml(cfg)["chestnyznak"]["mode"] == "relay"


def test_certificate_in_the_machine_store_only(chz, csp_tools, true_api):
    tools = csp_tools(scenario="machine_only")
    res = chz("start", "chz", "--csp-dir", tools.directory, "--sandbox")
    assert res.returncode == 0, res.stderr
    assert "store=LocalMachine\\MY" in res.stdout
    # The user's store lists nothing: reported, and the listing goes on.
    assert res.stderr.startswith("предупреждение: чтение uMy не удалось: certmgr -list -store uMy: exit status 1")
    assert load_yaml(chz.config)["chestnyznak"]["cert_store"] == "m"
    signs = [c for c in tools.calls() if c[:2] == ["csptest", "-sfsign"]]
    assert len(signs) == 2 and all(c[7] == "-MY" for c in signs), signs


def test_service_account_registers_the_containers_in_the_machine_store(chz, csp_tools, true_api, tmp_path):
    # A container name that a shell would take apart: it must reach the tool as one argument.
    odd = '\\\\.\\HDIMAGE\\o"brien $(touch pwned); `touch pwned2` & x'
    tools = csp_tools(OrgCert(container=odd), scenario="service")
    thumb = tools.thumbprint()
    res = chz("start", "chz", "--csp-dir", tools.directory, "--sandbox")
    assert res.returncode == 0, res.stderr
    notice = (f"чз: сертификат {thumb} не найден в CurrentUser\\MY (служба под LocalSystem?) — регистрирую в "
              "LocalMachine\\MY и повторяю подпись\n")
    assert errors(res) == notice + f"чз: сертификат {thumb} зарегистрирован в LocalMachine\\MY\n"
    assert ["certmgr", "-inst", "-store", "mMy", "-cont", odd] in tools.calls()
    assert thumb in tools.stores()["mMy"]
    assert not list(tmp_path.rglob("pwned*"))
    # The listing named the user's store; the signer carries on from the computer's store.
    assert load_yaml(chz.config)["chestnyznak"]["cert_store"] == "u"
    signs = [c[7] for c in tools.calls() if c[:2] == ["csptest", "-sfsign"]]
    assert signs == ["-my", "-MY", "-MY"]


def two_certificates():
    return (OrgCert(name='ООО "Ромашка"', inn="7701234567", container="\\\\.\\HDIMAGE\\a"),
            OrgCert(name='ИП Иванов', inn="500100732259", container="\\\\.\\HDIMAGE\\b"))


def test_choosing_among_two_certificates(chz, csp_tools, true_api):
    tools = csp_tools(*two_certificates())
    before = chz.config.read_bytes()
    res = chz("start", "chz", "--csp-dir", tools.directory, "--sandbox")
    assert res.returncode == 1
    assert errors(res) == "найдено несколько сертификатов — укажите --thumbprint\n"
    assert "  [2] ИНН ЮЛ=500100732259" in res.stdout
    assert chz.config.read_bytes() == before

    res = chz("start", "chz", "--csp-dir", tools.directory, "--sandbox", "--inn", "1234567890")
    assert (res.returncode, errors(res)) == (1, "в хранилище нет сертификата для ИНН 1234567890\n")
    assert chz.config.read_bytes() == before

    res = chz("start", "chz", "--csp-dir", tools.directory, "--sandbox", "--inn", "500100732259")
    assert res.returncode == 0, res.stderr
    assert load_yaml(chz.config)["chestnyznak"]["cert_thumbprint"] == tools.thumbprint(1)

    res = chz("start", "chz", "--csp-dir", tools.directory, "--sandbox", "--thumbprint", tools.thumbprint(0).lower())
    assert res.returncode == 0, res.stderr
    block = load_yaml(chz.config)["chestnyznak"]
    assert block["cert_thumbprint"] == tools.thumbprint(0)
    assert block["inn"] == "500100732259"  # the INN stored before wins over the certificate's


@pytest.mark.parametrize("scenario, stderr", [
    ("no_cert", None),
    ("wrong_pin", "Тестовое подписание не удалось: pin_required: "),
    ("no_token", "Тестовое подписание не удалось: token_not_plugged: "),
])
def test_certificate_problems_leave_the_file_alone(chz, csp_tools, true_api, chz_env, scenario, stderr):
    tools = csp_tools(scenario=scenario)
    before = chz.config.read_bytes()
    res = chz("start", "chz", "--csp-dir", tools.directory, "--sandbox")
    assert res.returncode == 1
    assert chz.config.read_bytes() == before
    assert not true_api.requests.items()
    assert sign_files(chz_env) == []
    if scenario == "no_cert":
        assert res.stderr.endswith("В хранилище 'Текущий пользователь\\Личное' не найдено сертификатов.\n"
                                   "Подсказка: вставьте носитель и убедитесь, что КриптоПро CSP установлен.\n")
        return
    # The tool's own lines follow the class word; the PIN hint only for a PIN problem.
    assert errors(res).startswith(stderr + "CSP (Type:80)"), res.stderr
    assert errors(res).endswith("[ErrorCode: 0x8010006b]\n" + PIN_HINT if scenario == "wrong_pin"
                                else "[ErrorCode: 0x8010000c]\n"), res.stderr


@pytest.mark.parametrize("case", ["unreachable", "500", "refused signature", "empty token"])
def test_sign_in_failures_leave_the_file_alone(chz, csp_tools, true_api, case, tmp_path):
    tools = csp_tools()
    before = chz.config.read_bytes()
    if case == "unreachable":
        true_api.stop()  # its port now refuses connections
    elif case == "500":
        true_api.set_answer("GET", "/auth/key", Answer(500, "<html><body>" + "x" * 3000 + "</body></html>"))
    elif case == "refused signature":
        true_api.trust = TestCA(tmp_path / "other").ca_file  # the certificate is from another authority
    else:
        true_api.set_answer("POST", "/auth/simpleSignIn", Answer(200, '{"token":""}'))
    res = chz("start", "chz", "--csp-dir", tools.directory, "--sandbox")
    assert res.returncode == 1
    assert errors(res).startswith("Авторизация в True API не удалась: "), res.stderr
    want = {"unreachable": "auth/key: ", "500": "auth/key: status 500: <html><body>" + "x" * 3000,
            "refused signature": "auth/simpleSignIn: status 401: ",
            "empty token": 'auth/simpleSignIn: empty token in response: {"token":""}'}[case]
    assert want in res.stderr
    assert "✓ Тестовое подписание OK" in res.stdout
    assert chz.config.read_bytes() == before


def test_without_a_configuration_file(agent_bin, tmp_path):
    missing = tmp_path / "none.yaml"
    res = run_agent(["start", "chz", "--config", missing], binary=agent_bin)
    assert (res.returncode, res.stdout) == (2, "")
    assert res.stderr == (f"Файл конфигурации не найден или повреждён — {missing}\n"
                          "Сначала выполните 'vorta-egais configure'.\n")
    for cmd in ("stop", "status"):
        res = run_agent([cmd, "chz", "--config", missing], binary=agent_bin)
        assert (res.returncode, res.stderr) == (2, f"Файл конфигурации не найден или повреждён — {missing}\n")
    assert not missing.exists()


def test_status_of_a_stored_state(agent_bin, config_file):
    soon = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1, seconds=10)).replace(microsecond=0)
    cases = [
        ({"bearer_expires_at": soon.isoformat()}, f"  Bearer действителен:  {soon.strftime('%Y-%m-%dT%H:%M:%SZ')} (осталось 1h0m0s)"),
        ({"bearer_expires_at": ""}, "  Bearer:               отсутствует — ожидается фоновое обновление"),
        ({"bearer_expires_at": "soon"}, "  Bearer действителен:  soon"),
        ({"bearer_expires_at": "2020-01-01T00:00:00Z"}, re.compile(r"  Bearer действителен:  2020-01-01T00:00:00Z \(осталось -\d+h\d+m0s\)")),
    ]
    for fields, want in cases:
        cfg = config_file(chestnyznak={"enabled": True, "inn": "7701234567", "last_error": "auth/key: status 500: down",
                                       **fields})
        res = run_agent(["status", "chz", "--config", cfg], binary=agent_bin)
        assert res.returncode == 0
        lines = res.stdout.splitlines()
        assert lines[1:4] == ["  ИНН:                  7701234567", "  Thumbprint:           ", "  Контур:               "]
        if isinstance(want, str):
            assert lines[4] == want
        else:
            assert want.fullmatch(lines[4]), lines[4]
        assert lines[5:] == ["  Последняя ошибка:     auth/key: status 500: down"]
