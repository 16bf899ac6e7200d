"""Self-tests of the fake UTM."""

import io
import socket
import threading
import xml.etree.ElementTree as ET

import pytest

from harness.http import request
from tools.sim import Answer


def listed_urls(body: bytes):
    """The texts of all `url` elements, in any namespace, read until the first XML fault."""
    urls = []
    try:
        for _, elem in ET.iterparse(io.BytesIO(body), events=("end",)):
            if elem.tag.rsplit("}", 1)[-1] == "url":
                urls.append(elem.text)
    except ET.ParseError:
        pass
    return urls


def test_listing_carries_full_urls_of_the_documents_in_a_namespace(utm):
    utm.put_doc("WayBill_v4", "a-1", "<a/>")
    utm.put_doc("Ticket", "b-2", "<b/>")
    utm.listing_extra.append("/opt/out/ReplyNATTN/c-3?refresh=true&x=1")

    resp = request("GET", utm.url + "/opt/out")

    assert resp.status == 200
    root = ET.fromstring(resp.body)
    assert root.tag.startswith("{")  # namespaced, like a real module's listing
    assert listed_urls(resp.body) == [
        f"{utm.url}/opt/out/WayBill_v4/a-1",
        f"{utm.url}/opt/out/Ticket/b-2",
        "/opt/out/ReplyNATTN/c-3?refresh=true&x=1",
    ]


@pytest.mark.parametrize("break_after, readable", [(0, 0), (1, 1), (3, 3)])
def test_malformed_listing_is_readable_up_to_the_fault(utm, break_after, readable):
    for n in range(3):
        utm.put_doc("Ticket", f"t-{n}", "<t/>")
    utm.listing_break_after = break_after

    body = request("GET", utm.url + "/opt/out").body

    with pytest.raises(ET.ParseError):
        ET.fromstring(body)
    assert listed_urls(body) == [utm.doc_url("Ticket", f"t-{n}") for n in range(readable)]


@pytest.mark.parametrize("delete_status", [200, 204])
def test_document_is_served_until_deleted(utm, delete_status):
    utm.put_doc("WayBill_v4", "d-1", b"\x00\xffbinary body")
    utm.delete_status = delete_status

    got = request("GET", utm.doc_url("WayBill_v4", "d-1"))
    assert (got.status, got.body) == (200, b"\x00\xffbinary body")
    assert got.header("Content-Type") == "application/xml;charset=UTF-8"
    assert ("x-doc-id", "d-1") in got.headers  # sent in lower case, as some servers do

    assert request("DELETE", utm.doc_url("WayBill_v4", "d-1")).status == delete_status
    assert request("GET", utm.doc_url("WayBill_v4", "d-1")).status == 404
    assert request("DELETE", utm.doc_url("WayBill_v4", "d-1")).status == 404
    assert listed_urls(request("GET", utm.url + "/opt/out").body) == []


def test_other_requests_get_the_default_answer_and_are_recorded_as_sent(utm):
    utm.default_answer = Answer(201, b"<reply/>", {"X-Reply": "yes"})

    resp = request("POST", utm.url + "/opt/in/WayBill_v4?a=1&b=%2F", body=b"<doc/>",
                   headers={"X-Custom-Header": "v", "Content-Type": "application/xml"})

    assert (resp.status, resp.body, resp.header("X-Reply")) == (201, b"<reply/>", "yes")
    rec = utm.wait_request("POST", "/opt/in/WayBill_v4")
    assert rec.path == "/opt/in/WayBill_v4?a=1&b=%2F"
    assert ("X-Custom-Header", "v") in rec.headers
    assert rec.body == b"<doc/>"


@pytest.mark.parametrize("body", ["4.2.0", "<?xml version=\"1.0\"?><version>4.2.0</version>", "9" * 300])
def test_version_answer_is_settable(utm, body):
    utm.set_version(body, status=500)
    resp = request("GET", utm.url + "/info/version")
    assert (resp.status, resp.body.decode()) == (500, body)


def test_unanswered_request_is_cut_when_the_utm_goes_down(utm):
    utm.set_version(hang=True)
    outcome = {}

    def ask():
        try:
            outcome["status"] = request("GET", utm.url + "/info/version", timeout=30).status
        except OSError as e:  # includes http.client's RemoteDisconnected
            outcome["error"] = e

    asker = threading.Thread(target=ask)
    asker.start()
    utm.wait_request("GET", "/info/version")
    assert asker.is_alive()

    utm.go_down()
    asker.join(10)

    assert "status" not in outcome and "error" in outcome


def test_down_refuses_connections_and_up_serves_on_the_same_port(utm):
    utm.put_doc("Ticket", "kept", "<t/>")
    port = utm.port

    utm.go_down()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5)

    utm.come_up()
    assert utm.port == port
    assert request("GET", utm.doc_url("Ticket", "kept")).status == 200
