#!/usr/bin/env python3
"""A loopback stand-in for the logging endpoint, for the benchmarks that run
vorn as its users have it, telemetry on: it answers every POST with 200 after
DELAY milliseconds (50 by default, a server across the internet), and writes
the port it listens on to PORT_FILE once it is ready.

  bench/telemetry_endpoint.py PORT_FILE [DELAY_MS]
"""

import http.server
import sys
import time


def main():
    port_file = sys.argv[1]
    delay = (float(sys.argv[2]) if len(sys.argv) > 2 else 50.0) / 1000.0

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            time.sleep(delay)
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
