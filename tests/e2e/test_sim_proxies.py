"""Self-tests of the test proxies: they carry traffic, record targets and refuse on demand."""

import ipaddress
import socket
import struct

import pytest

from harness.wsclient import WsClient
from tools.sim import TEST_HOSTNAME


def connect_via_http_proxy(proxy, host, port):
    sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=5)
    sock.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    return sock, int(head.split(b" ")[1])


def connect_via_socks(proxy, host, port):
    sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=5)
    sock.sendall(b"\x05\x01\x00")
    assert sock.recv(2) == b"\x05\x00"
    try:
        address = b"\x01" + ipaddress.IPv4Address(host).packed
    except ValueError:
        address = b"\x03" + bytes([len(host)]) + host.encode()
    sock.sendall(b"\x05\x01\x00" + address + struct.pack("!H", port))
    reply = sock.recv(10)
    return sock, reply[1]


def http_get_version(sock):
    sock.sendall(b"GET /info/version HTTP/1.1\r\nHost: utm\r\nConnection: close\r\n\r\n")
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    sock.close()
    return data


VIAS = [("connect_proxy", connect_via_http_proxy, 200), ("socks_proxy", connect_via_socks, 0)]


@pytest.mark.parametrize("fixture, connect, ok", VIAS)
@pytest.mark.parametrize("host, address_type", [("127.0.0.1", "ipv4"), ("localhost", "domain")])
def test_proxy_carries_traffic_and_records_the_target(request, utm, fixture, connect, ok, host, address_type):
    proxy = request.getfixturevalue(fixture)

    sock, status = connect(proxy, host, utm.port)

    assert status == ok
    answer = http_get_version(sock)
    assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"4.2.0")
    rec = proxy.wait_tunnel()
    assert (rec.host, rec.port, rec.address_type, rec.refused) == (host, utm.port, address_type, False)
    assert utm.wait_request("GET", "/info/version")


@pytest.mark.parametrize("fixture, connect, refused", [
    ("connect_proxy", connect_via_http_proxy, 403), ("socks_proxy", connect_via_socks, 2)])
@pytest.mark.parametrize("cause", ["told to", "not loopback"])
def test_proxy_refuses(request, utm, fixture, connect, refused, cause):
    proxy = request.getfixturevalue(fixture)
    proxy.refuse = cause == "told to"
    host = "127.0.0.1" if proxy.refuse else "192.0.2.1"

    sock, status = connect(proxy, host, utm.port)
    sock.close()

    assert status == refused
    assert proxy.wait_tunnel().host == host


@pytest.mark.parametrize("fixture, connect, ok", VIAS)
def test_test_hostname_reaches_the_wss_cloud_through_the_proxy(request, tls_cloud, test_ca, fixture, connect, ok):
    proxy = request.getfixturevalue(fixture)
    sock, status = connect(proxy, TEST_HOSTNAME, tls_cloud.port)
    assert status == ok

    url = tls_cloud.tunnel_url.replace("127.0.0.1", TEST_HOSTNAME)
    client = WsClient(url, [("Authorization", "Bearer " + tls_cloud.session["token"])],
                      ssl_context=test_ca.client_context(), sock=sock).connect()

    assert tls_cloud.wait_connected().handshake.header("Host") == f"{TEST_HOSTNAME}:{tls_cloud.port}"
    assert proxy.wait_tunnel().address_type == "domain"
    client.close()
