"""`service` as a user runs it on Linux: there are no Windows services here, so every operation
that would reach the service wrapper ends with exit code 2 and says so, and nothing is written
beside the executable."""

import shutil

import pytest

from harness import run_agent

WINDOWS_ONLY = "Управление службой поддерживается только на Windows.\n"
USAGE = "Использование: vorta-egais service {install|uninstall|start|stop|status}\n"
AVAILABLE = "Доступно: install | uninstall | start | stop | status\n"


@pytest.fixture
def agent_copy(agent_bin, tmp_path):
    """The agent copied into its own directory, which stands for the install directory."""
    app = tmp_path / "app"
    app.mkdir()
    copy = app / "vorta-egais"
    shutil.copy2(agent_bin, copy)
    return copy


@pytest.mark.parametrize("args, stderr", [
    (["service"], USAGE),
    (["service", "restart"], "Неизвестная подкоманда: restart\n" + AVAILABLE),
    (["service", "status"], WINDOWS_ONLY),
    (["service", "start"], WINDOWS_ONLY),
    (["service", "stop"], WINDOWS_ONLY),
    (["service", "uninstall"], WINDOWS_ONLY),
])
def test_subcommands_exit_with_two(agent_copy, tmp_path, args, stderr):
    result = run_agent(args, binary=agent_copy, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (2, "", stderr)
    assert [p.name for p in agent_copy.parent.iterdir()] == ["vorta-egais"]


def write_config(path, token):
    path.write_text(f"utm_url: http://127.0.0.1:9\nsession:\n  token: \"{token}\"\n  connection_id: c1\n",
                    encoding="utf-8")
    return path


def test_install_checks_the_configuration_then_is_windows_only(agent_bin, tmp_path):
    config = write_config(tmp_path / "vorta-egais.yaml", "session-token")
    result = run_agent(["service", "install", "--config", config], binary=agent_bin, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "Установка службы поддерживается только на Windows.\n"


@pytest.mark.parametrize("token, stderr", [
    (None, "Файл конфигурации не найден или повреждён — {path}\n"
           "Сначала выполните 'vorta-egais configure'.\n"),
    ("", "Агент ещё не настроен: сначала выполните 'vorta-egais configure'.\n"),
])
def test_install_without_a_set_up_agent(agent_bin, tmp_path, token, stderr):
    config = tmp_path / "vorta-egais.yaml"
    if token is not None:
        write_config(config, token)
    result = run_agent(["service", "install", f"-config={config}"], binary=agent_bin, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == stderr.format(path=config)


def test_install_uses_the_configuration_beside_the_executable(agent_copy, tmp_path):
    missing = run_agent(["service", "install"], binary=agent_copy, cwd=tmp_path)
    assert (missing.returncode, missing.stdout) == (2, "")
    assert missing.stderr.startswith(f"Файл конфигурации не найден или повреждён — {agent_copy.parent / 'vorta-egais.yaml'}\n")

    write_config(agent_copy.parent / "vorta-egais.yaml", "session-token")
    result = run_agent(["service", "install"], binary=agent_copy, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "Установка службы поддерживается только на Windows.\n"
    assert sorted(p.name for p in agent_copy.parent.iterdir()) == ["vorta-egais", "vorta-egais.yaml"]


def test_install_rejects_unknown_options(agent_bin, tmp_path):
    result = run_agent(["service", "install", "--port", "1"], binary=agent_bin, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert "путь к vorta-egais.yaml" in result.stderr
