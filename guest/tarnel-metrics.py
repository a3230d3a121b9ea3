#!/usr/bin/python3
"""Sends a sample of the VM's state to the host every two seconds, one JSON line each.

The host listens on virtio-vsock, context id 2 (the host), port 1024. TARNEL_METRICS_ENDPOINT
names another endpoint: "vsock:<cid>:<port>" or "unix:<path>".
"""

import fcntl
import json
import os
import socket
import struct
import time

ENDPOINT = os.environ.get("TARNEL_METRICS_ENDPOINT", "vsock:2:1024")
INTERVAL_SECONDS = 2
CONNECT_TIMEOUT_SECONDS = 3
SIOCGIFADDR = 0x8915


def open_endpoint(endpoint):
    kind, _, where = endpoint.partition(":")
    if kind == "vsock":
        cid, _, port = where.partition(":")
        address = (int(cid), int(port))
        sock = socket.socket(socket.AF_VSOCK, socket.SOCK_STREAM)
    elif kind == "unix":
        address = where
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    else:
        raise ValueError(f"unknown metrics endpoint {endpoint!r}")
    try:
        sock.settimeout(CONNECT_TIMEOUT_SECONDS)
        sock.connect(address)
    except OSError:
        sock.close()
        raise
    return sock


def ipv4_address(interface=b"eth0"):
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            reply = fcntl.ioctl(sock.fileno(), SIOCGIFADDR, struct.pack("256s", interface[:15]))
    except OSError:
        return None
    return socket.inet_ntoa(reply[20:24])


def read_text(path):
    with open(path, encoding="ascii") as file:
        return file.read()


def cpu_times():
    fields = read_text("/proc/stat").splitlines()[0].split()
    if fields[0] != "cpu":
        raise ValueError("no cpu line in /proc/stat")
    # user nice system idle iowait irq softirq steal; guest time is already in user and nice.
    times = [int(value) for value in fields[1:9]]
    return sum(times), times[3] + times[4]


def meminfo():
    values = {}
    for line in read_text("/proc/meminfo").splitlines():
        name, _, rest = line.partition(":")
        values[name] = int(rest.split()[0]) * 1024
    return values


def sample():
    cpu_total, cpu_idle = cpu_times()
    memory = meminfo()
    disk = os.statvfs("/")
    return {
        "version": 1,
        "ipv4": ipv4_address(),
        "boot_id": read_text("/proc/sys/kernel/random/boot_id").strip(),
        "cpu_total": cpu_total,
        "cpu_idle": cpu_idle,
        "memory_total_bytes": memory["MemTotal"],
        "memory_available_bytes": memory["MemAvailable"],
        "disk_total_bytes": disk.f_blocks * disk.f_frsize,
        "disk_free_bytes": disk.f_bfree * disk.f_frsize,
        "uptime_seconds": int(float(read_text("/proc/uptime").split()[0])),
    }


def main():
    while True:
        try:
            with open_endpoint(ENDPOINT) as sock:
                while True:
                    line = json.dumps(sample(), separators=(",", ":")) + "\n"
                    sock.sendall(line.encode("ascii"))
                    time.sleep(INTERVAL_SECONDS)
        except (OSError, ValueError, KeyError, IndexError):
            time.sleep(INTERVAL_SECONDS)


if __name__ == "__main__":
    main()
