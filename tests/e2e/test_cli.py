"""The command line as a user meets it: routing, usage, version and exit codes of the real binary."""

import pytest

from harness import find_agent_bin, run_agent


def usage_of(result):
    return result.stderr[result.stderr.index("Использование:"):]


def test_help_prints_usage_on_stderr_and_exits_zero():
    for args in (["help"], ["-h"], ["--help"], ["help", "extra", "words"]):
        r = run_agent(args)
        assert r.returncode == 0, args
        assert r.stdout == ""
        assert r.stderr.startswith("Использование:\n  vorta-egais run ")
        assert "  --config PATH" in r.stderr


def test_version_prints_two_lines_on_stdout():
    r = run_agent(["version", "ignored"])
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert lines[0] == "vorta-egais 0.6.0"
    assert lines[1].startswith("Среда выполнения:  ")
    system = "windows" if find_agent_bin().suffix == ".exe" else "linux"
    assert lines[1].endswith(f" {system}/amd64")
    assert len(lines) == 2
    assert r.stderr == ""


@pytest.mark.parametrize("word", ["RUN", "Run", "--run", "", "bogus"])
def test_unknown_command_prints_error_then_usage(word):
    r = run_agent([word])
    assert r.returncode == 2
    assert r.stderr.startswith(f"Неизвестная команда: {word}\n\nИспользование:\n")


def test_option_before_the_command_word_is_an_unknown_command(tmp_path):
    r = run_agent(["--config", str(tmp_path / "x.yaml"), "run"])
    assert r.returncode == 2
    assert r.stderr.startswith("Неизвестная команда: --config\n\n")


@pytest.mark.parametrize("args,err", [
    (["start"], "Использование: vorta-egais start chz [--sandbox] [--inn N] [--thumbprint H]\n"),
    (["stop"], "Использование: vorta-egais stop chz\n"),
    (["status"], "Использование: vorta-egais status chz\n"),
    (["start", "foo"], "Неизвестная подкоманда: foo\nДоступно: chz\n"),
    (["status", "run"], "Неизвестная подкоманда: run\nДоступно: chz\n"),
])
def test_subcommand_routers(args, err):
    r = run_agent(args)
    assert r.returncode == 2
    assert r.stderr == err


def test_bare_start_is_run_with_the_default_configuration(tmp_path):
    # Both look for vorta-egais.yaml beside the executable and answer alike.
    bare = run_agent([], cwd=tmp_path)
    explicit = run_agent(["run"], cwd=tmp_path)
    assert (bare.returncode, bare.stdout, bare.stderr) == (explicit.returncode, explicit.stdout, explicit.stderr)
    assert bare.returncode != 0
