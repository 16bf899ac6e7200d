"""`vorta-egais validate`: the read-only report against the simulator's UTM and cloud."""

import pytest

from harness import run_agent


def validate(path):
    return run_agent(["validate", "--config", path], timeout=30)


def test_everything_up(agent_bin, utm, cloud, config_file):
    path = config_file()
    before = (path.read_bytes(), path.stat().st_mtime_ns)
    r = validate(path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stderr == ""
    lines = r.stdout.splitlines()
    assert lines[0] == f"УТМ ({utm.url})"
    assert lines[1:3] == ["  [✓]  Доступен", f"  [✓]  {'Версия':<40} 4.2.0"]
    assert lines[3].startswith(f"  [✓]  {'Время отклика':<40} ") and lines[3].endswith(" ms")
    assert lines[5:] == [
        "Облако VORTA (127.0.0.1)",
        "  [✓]  Достижимо",
        f"  [✓]  {'WSS-туннель установлен':<40} сессия проверки",
        "",
        "Состояние агента",
        f"       {'Файл конфигурации':<40} {path}",
        f"       {'Уровень логирования':<40} debug",
        "",
        "Агент в полном порядке.",
    ]
    # One trial connection with the stored token, closed at once without a frame.
    conn = cloud.connections.wait_for(timeout=1)
    assert conn.handshake.header("Authorization") == f"Bearer {cloud.session['token']}"
    assert conn.handshake.header("X-Connection-Id") is None
    conn.wait_closed(timeout=5)
    assert len(cloud.frames) == 0
    assert (path.read_bytes(), path.stat().st_mtime_ns) == before
    assert sorted(p.name for p in path.parent.iterdir()) == [path.name]


def test_utm_down_cloud_up(agent_bin, utm, cloud, config_file):
    path = config_file()
    utm.go_down()
    r = validate(path)
    assert r.returncode == 1
    lines = r.stdout.splitlines()
    assert lines[1] == "  [✗]  Доступен"
    assert lines[2].startswith("    → ")
    assert "  [✓]  Достижимо" in lines
    assert "Состояние агента" in lines
    assert lines[-2:] == ["", "Код выхода: 1"]
    assert len(cloud.handshakes) == 1


def test_empty_pool_makes_no_connection(agent_bin, utm, cloud, config_file):
    path = config_file(advanced={"tunnel_pool": []})
    r = validate(path)
    assert r.returncode == 1
    assert r.stdout.splitlines()[-4:] == [
        "Облако VORTA",
        f"  [✗]  {'Пул туннелей':<40} не заполнен — запустите 'vorta-egais configure'",
        "",
        "Код выхода: 1",
    ]
    assert len(cloud.handshakes) == 0


@pytest.mark.cloud_violations_ok
def test_rejected_token_reads_as_unreachable_on_443(agent_bin, utm, cloud, config_file):
    path = config_file(session={"token": "not-a-known-token"})
    r = validate(path)
    assert r.returncode == 1
    tail = r.stdout.split("Облако VORTA (127.0.0.1)\n", 1)[1]
    assert tail.startswith("  [✗]  Достижимо\n\nНе удалось подключиться к 127.0.0.1:443.\n"
                           "Проверьте интернет-соединение и настройки брандмауэра.\nПодробности: HTTP 401")
    assert tail.endswith("\n\nДальнейшие проверки пропущены.\n\nКод выхода: 1\n")
    assert cloud.handshakes.items()[0].status == 401


def test_missing_configuration(agent_bin, tmp_path):
    path = tmp_path / "absent.yaml"
    r = validate(path)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr == (f"Файл конфигурации не найден или повреждён: {path}\n"
                        "Запустите 'vorta-egais configure' для первичной настройки.\n")
