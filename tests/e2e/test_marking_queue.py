"""`vorta-egais run` and the vendor cloud's marking API: the agent secret obtained once and kept
protected, the push queue on disk delivered at start, refusals moved to the dead letters, and
refused items back in the queue after a restart. Queue items are written here as the agent
writes them (protected for this computer), so these tests need no till."""

import base64
import hashlib
import json
import os

import pytest

from harness import load_yaml
from machine_secret import PREFIX, unwrap_string, wrap_string
from tools.sim.marking_cloud import VSKRYTIE, FakeMarkingCloud


@pytest.fixture
def marking(cloud):
    with FakeMarkingCloud(session_tokens=(cloud.session["token"],)) as fake:
        yield fake
    assert not fake.violations.items(), fake.violations.items()


def opening(key, **extra):
    record = {"companyId": "company-0001", "inn": "7700000000", "fsrarId": "030000000001", "exciseStamp": "",
              "printedSerial": "123 45678901", "productId": "p-1", "ean": "4600000000011", "tareVolumeMl": 500,
              "station": "bar", "user": "Анна", "openedAtUtc": "2026-01-02T10:00:00Z", "idempotencyKey": key}
    record.update(extra)
    return record


def put_item(store_dir, doc_type, doc_id, record, *, machine_id=None, fetched_at="2026-01-02T10:00:00Z"):
    """Writes a queue item as the agent does: the record's JSON protected, then base64."""
    text = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
    body_b64 = wrap_string(text, machine_id)[len(PREFIX):]
    entry = {"doc_type": doc_type, "doc_id": doc_id, "utm_status": 0, "body_b64": body_b64,
             "body_sha256": hashlib.sha256(body_b64.encode()).hexdigest(), "fetched_at": fetched_at}
    path = store_dir / doc_type / f"{doc_id}.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(entry, separators=(",", ":")))
    return text


def item_record(path):
    """The record a queue file carries, unprotected."""
    entry = json.loads(path.read_text())
    return json.loads(unwrap_string(PREFIX + entry["body_b64"]))


@pytest.fixture
def agent(config_file, start_agent, marking, tmp_path):
    """Factory: agent(**cloud_chz) starts `vorta-egais run` with the marking API at `marking`."""

    def start(**cloud_chz):
        cfg = tmp_path / "vorta-egais.yaml"
        if not cfg.exists():
            config_file(advanced={"no_utm": True}, cloud_chz={"base_url": marking.url, **cloud_chz})
        return start_agent("run", "--config", cfg)

    return start


def test_the_agent_secret_is_fetched_once_kept_protected_and_sent(agent, marking, tmp_path):
    proc = agent()
    proc.wait_for_log(r"info  chzcloud: auth_secret self-provisioned и сохранён$")
    proc.stop()
    stored = load_yaml(tmp_path / "vorta-egais.yaml")["cloud_chz"]["auth_secret"]
    assert stored.startswith("enc:v1:") and unwrap_string(stored) == marking.secret
    assert marking.bootstraps == 1

    put_item(tmp_path / "chz_push_queue", "chz_push", "k-1", opening("k-1"))
    proc = agent()
    marking.wait_opening("k-1")
    proc.stop()
    assert marking.bootstraps == 1
    assert marking.unauthorized == 0


def test_a_refused_bootstrap_is_logged_and_the_agent_runs_on(agent, marking, tmp_path):
    marking.session_tokens.clear()
    proc = agent()
    proc.wait_for_log(r"warn  chzcloud: bootstrap auth_secret не удался \(повтор при следующем старте\)  "
                      r"err=chzcloud bootstrap: status 401$")
    proc.wait_for_log(r"info  туннель установлен$")
    assert "auth_secret" not in load_yaml(tmp_path / "vorta-egais.yaml").get("cloud_chz", {})


def test_queued_items_are_delivered_at_start_exactly_as_queued(agent, marking, tmp_path):
    queue = tmp_path / "chz_push_queue"
    sent = put_item(queue, "chz_push", "k-1", opening("k-1", kind="keg"))
    put_item(queue, "chz_push", "k-2", opening("k-2"), fetched_at="2026-01-02T10:00:01Z")

    proc = agent(auth_secret=marking.secret)
    first, second = marking.wait_opening("k-1"), marking.wait_opening("k-2")

    assert first.body.decode() == sent and second.count == 1
    proc.wait_for_log(r"info  chzcloud: вскрытие доставлено  doc_id=k-2$")
    assert not list((queue / "chz_push").glob("*.json"))
    assert [r.path_only for r in marking.requests.items()] == [VSKRYTIE, VSKRYTIE]


def test_refusals_go_to_the_dead_letters_and_rejected_ones_return_after_a_restart(agent, marking, tmp_path):
    queue, dead = tmp_path / "chz_push_queue", tmp_path / "chz_push_deadletter"
    put_item(queue, "chz_push", "bad", opening("bad"))
    marking.script(VSKRYTIE, 422, {"error": "malformed"}, keys={"bad"})
    # A refused item that an earlier run gave up on, and one the cloud called malformed.
    put_item(dead, "chz_push", "rejected--old", opening("old"))
    put_item(dead, "chz_push", "malformed--older", opening("older"))

    proc = agent(auth_secret=marking.secret)
    proc.wait_for_log(r"info  chzcloud: dead-letter обработан при старте  requeued=1 malformed_retained=1 unreadable=0$")
    proc.wait_for_log(r"info  chzcloud: вскрытие доставлено  doc_id=old$")
    proc.wait_for_log(r"warn  chzcloud: вскрытие отклонено облаком \(некорректный запрос\) — перемещено в dead-letter  "
                      r"doc_id=bad status=422$")
    proc.stop()

    assert sorted(p.name for p in (dead / "chz_push").glob("*.json")) == ["malformed--bad.json", "malformed--older.json"]
    assert item_record(dead / "chz_push" / "malformed--bad.json") == opening("bad")
    assert not list((queue / "chz_push").glob("*.json"))

    # Malformed items stay where they are at the next start.
    proc = agent()
    proc.wait_for_log(r"chzcloud: dead-letter обработан при старте  requeued=0 malformed_retained=2 unreadable=0$")
    assert marking.opening("bad") is None


def test_an_item_protected_on_another_computer_is_set_aside_unsent(agent, marking, tmp_path):
    queue, dead = tmp_path / "chz_push_queue", tmp_path / "chz_push_deadletter"
    put_item(queue, "chz_push", "foreign", opening("foreign"), machine_id="another-computer-id")
    put_item(queue, "chz_push", "mine", opening("mine"), fetched_at="2026-01-02T10:00:01Z")

    proc = agent(auth_secret=marking.secret)
    marking.wait_opening("mine")
    proc.wait_for_log(r"error chzcloud: элемент очереди нечитаем на этом компьютере — перемещён в dead-letter  "
                      r"doc_id=foreign err=")

    assert marking.opening("foreign") is None
    assert (dead / "chz_push" / "malformed--foreign.json").exists()
    assert not (queue / "chz_push" / "foreign.json").exists()


def test_garbage_in_the_queue_directory_is_set_aside_and_the_rest_delivered(agent, marking, tmp_path):
    queue = tmp_path / "chz_push_queue"
    put_item(queue, "chz_push", "good", opening("good"))
    (queue / "chz_push" / "empty.json").write_text("")
    (queue / "chz_push" / "noise.json").write_bytes(os.urandom(64))
    (queue / "chz_push" / "notes.txt").write_text("left alone")

    proc = agent(auth_secret=marking.secret)
    marking.wait_opening("good")

    assert "[DOCQUEUE] corrupt cache file" in proc.stderr
    assert not (queue / "chz_push" / "empty.json").exists()
    assert (queue / "chz_push" / "notes.txt").read_text() == "left alone"
    assert marking.opening_keys() == {"good"}
