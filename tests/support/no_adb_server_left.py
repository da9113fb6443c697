#!/usr/bin/env python3
"""Checks that no adb server listens on PORT, the port every child of a test
executable is given by default (ANDROID_ADB_SERVER_PORT): a server there was
started by a test that gave adb no private port of its own, and would have
been started on the machine's own port (5037), where the user's headsets may
be attached, without the default. Such a server is ended and the check fails.

  no_adb_server_left.py PORT   exit 0 when nothing listens there, else 1
"""
import socket
import sys


def main(argv):
    if len(argv) != 2:
        print("usage: no_adb_server_left.py PORT", file=sys.stderr)
        return 2
    port = int(argv[1])
    try:
        connection = socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError:
        return 0
    with connection:
        # The host request that ends the server.
        request = b"host:kill"
        connection.sendall(b"%04x" % len(request) + request)
        try:
            connection.recv(4)
        except OSError:
            pass
    print(f"a test left an adb server on port {port}, the tests' default "
          "(ANDROID_ADB_SERVER_PORT): give the test's adb runs a private server "
          "(DeviceHarness) or a stand-in adb; the server was ended")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
