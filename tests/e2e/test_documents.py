"""Outgoing documents end to end: the agent lists the UTM's outgoing folder, caches every new
document beside its configuration, pushes it to the cloud as "doc_push", and on "doc_ack" marks
it delivered and, when the cloud asks, deletes it from the UTM."""

import base64
import time
from pathlib import Path

import pytest

from harness import wait_until

DOC_A = '<?xml version="1.0" encoding="UTF-8"?><WayBill_v4 id="A">первый</WayBill_v4>'
DOC_B = '<?xml version="1.0" encoding="UTF-8"?><WayBill_v4 id="B">второй</WayBill_v4>'


@pytest.fixture
def run_agent_bg(config_file, start_agent, tmp_path):
    """Starts `vorta-egais run` on a fresh configuration (extra top-level keys as overrides)."""

    def start(**overrides):
        cfg = config_file(**overrides)
        proc = start_agent("run", "--config", cfg)
        proc.wait_for_log(r"docqueue: кэш инициализирован", timeout=10)
        return proc

    return start


def cache_dir(tmp_path: Path) -> Path:
    return tmp_path / "opt-out-cache"


def test_documents_reach_the_cloud_and_are_marked_delivered(utm, cloud, run_agent_bg, tmp_path):
    utm.put_doc("WayBill_v4", "A-1", DOC_A)
    utm.put_doc("TTNHISTORYF2REG", "B-2", DOC_B)
    proc = run_agent_bg()

    pushes = {}
    for doc_type, doc_id, body in (("WayBill_v4", "A-1", DOC_A), ("TTNHISTORYF2REG", "B-2", DOC_B)):
        frame = cloud.wait_frame("doc_push", doc_type=doc_type, doc_id=doc_id, timeout=15)
        pushes[doc_id] = frame.data
        assert base64.b64decode(frame.data["body_b64"]) == body.encode("utf-8")
        assert frame.data["utm_status"] == 200
        # The UTM's headers, names canonicalised ("x-doc-id" came lower-case).
        assert frame.data["utm_headers"]["X-Doc-Id"] == doc_id
        assert frame.data["utm_headers"]["Content-Type"].startswith("application/xml")
        proc.wait_for_log(rf"info  docqueue: ack received  doc_type={doc_type} doc_id={doc_id}$")
        done = cache_dir(tmp_path) / doc_type / f"{doc_id}.done"
        wait_until(done.exists, what=f"tombstone {done}")
        assert not (cache_dir(tmp_path) / doc_type / f"{doc_id}.json").exists()

    # Acknowledged without delete_from_utm: the UTM keeps them, and they are not pushed again.
    assert utm.doc("WayBill_v4", "A-1") is not None
    assert not [r for r in utm.requests if r.method == "DELETE"]
    mark = cloud.mark()
    utm.wait_request("GET", "/opt/out", since=len(utm.requests))
    utm.wait_request("GET", "/opt/out", since=len(utm.requests))
    assert not [f for f in cloud.frames.items(mark) if f.type == "doc_push"]

    # The health record lists what the UTM lists.
    ping = cloud.wait_frame("ping", since=cloud.mark(), timeout=5,
                            pred=lambda f: f.data["health"].get("opt_out_queue_depth") == 2)
    listed = {(e["doc_type"], e["doc_id"]) for e in ping.data["health"]["opt_out"]}
    assert listed == {("WayBill_v4", "A-1"), ("TTNHISTORYF2REG", "B-2")}


def test_acknowledgement_with_delete_removes_the_document_from_the_utm(utm, cloud, run_agent_bg):
    cloud.ack_delete_from_utm = True
    utm.put_doc("WayBill_v4", "DEL-1", DOC_A)
    proc = run_agent_bg()
    cloud.wait_frame("doc_push", doc_id="DEL-1", timeout=15)
    utm.wait_request("DELETE", "/opt/out/WayBill_v4/DEL-1", timeout=10)
    proc.wait_for_log(r"info  docqueue: deleted from /opt/out \(vorta-owned\)  doc_type=WayBill_v4 doc_id=DEL-1$")
    proc.wait_for_log(r"info  docqueue: ack received  doc_type=WayBill_v4 doc_id=DEL-1$")
    assert utm.doc("WayBill_v4", "DEL-1") is None


def test_failed_delete_is_logged_with_the_status(utm, cloud, run_agent_bg):
    cloud.ack_delete_from_utm = True
    utm.delete_status = 500
    utm.put_doc("WayBill_v4", "DEL-2", DOC_A)
    proc = run_agent_bg()
    proc.wait_for_log(r"warn  docqueue: opt/out delete failed  doc_type=WayBill_v4 doc_id=DEL-2 "
                      r"err=utm opt/out delete WayBill_v4/DEL-2: status 500$", timeout=15)


def test_documents_cached_while_the_tunnel_is_down_go_out_oldest_first_one_at_a_time(utm, cloud, run_agent_bg):
    cloud.handshake_status = 503  # the cloud refuses every connection for now
    cloud.auto_ack = False
    proc = run_agent_bg()
    # Cached a second apart (the fetch time has whole seconds), in the reverse order of names.
    order = ["C-3", "B-2", "A-1"]
    for doc_id in order:
        since = proc.mark()
        utm.put_doc("WayBill_v4", doc_id, f"<doc id='{doc_id}'/>")
        proc.wait_for_log(rf"документ сохранён в кэш  doc_type=WayBill_v4 doc_id={doc_id}$", since=since)
        time.sleep(1.05)
    assert not cloud.connections.items()

    cloud.handshake_status = None
    cloud.wait_connected(timeout=10)
    for n, doc_id in enumerate(order):
        cloud.wait_frame("doc_push", doc_id=doc_id, timeout=10)
        # Nothing else is pushed while this one waits for its acknowledgement.
        time.sleep(0.3)
        pushed = [f.data["doc_id"] for f in cloud.frames.items() if f.type == "doc_push"]
        assert pushed == order[:n + 1]
        cloud.ack("WayBill_v4", doc_id)
        proc.wait_for_log(rf"ack received  doc_type=WayBill_v4 doc_id={doc_id}$")
    fetched = [f.data["fetched_at"] for f in cloud.frames.items() if f.type == "doc_push"]
    assert fetched == sorted(fetched) and len(set(fetched)) == 3


def test_unacknowledged_documents_survive_a_restart(utm, cloud, config_file, start_agent, tmp_path):
    cloud.auto_ack = False
    cfg = config_file()
    utm.put_doc("WayBill_v4", "KEEP-1", DOC_A)
    first = start_agent("run", "--config", cfg)
    cloud.wait_frame("doc_push", doc_id="KEEP-1", timeout=15)
    first.kill()
    assert (cache_dir(tmp_path) / "WayBill_v4" / "KEEP-1.json").exists()

    # The UTM loses the document meanwhile; the cached copy is still delivered.
    utm.remove_doc("WayBill_v4", "KEEP-1")
    cloud.auto_ack = True
    mark = cloud.mark()
    second = start_agent("run", "--config", cfg)
    frame = cloud.wait_frame("doc_push", doc_id="KEEP-1", since=mark, timeout=15)
    assert base64.b64decode(frame.data["body_b64"]) == DOC_A.encode("utf-8")
    second.wait_for_log(r"ack received  doc_type=WayBill_v4 doc_id=KEEP-1$")
