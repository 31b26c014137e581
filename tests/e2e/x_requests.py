"""A display in front of an X server that counts the requests of each
client on their way: what the game asks of X, for the tests and the
benchmark."""

import os
import select
import socket
import struct
import threading


class CountingProxy:
    """A display of its own in front of the real one: each client's requests
    are counted on their way to the server (the connection set-up is not a
    request; BIG-REQUESTS lengths are followed)."""

    def __init__(self, real_display):
        real = int(real_display.lstrip(":").split(".")[0])
        self.target = "/tmp/.X11-unix/X%d" % real
        for number in range(real + 400, real + 500):
            path = "/tmp/.X11-unix/X%d" % number
            if not os.path.exists(path) and not os.path.exists("/tmp/.X%d-lock" % number):
                break
        self.path = path
        self.display = ":%d" % number
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(8)
        self.lock = threading.Lock()
        self.requests = 0
        self.connections = 0  # open now
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def count(self):
        with self.lock:
            return self.requests

    def open_connections(self):
        with self.lock:
            return self.connections

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.connect(self.target)
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._relay, args=(client, server), daemon=True).start()

    def _relay(self, client, server):
        try:
            self._count_requests(client, server)
        except OSError:
            pass  # a connection reset ends it as well
        finally:
            with self.lock:
                self.connections -= 1
            client.close()
            server.close()

    def _count_requests(self, client, server):
        pending = b""
        set_up = False
        little = True
        while True:
            ready, _, _ = select.select([client, server], [], [])
            if server in ready:
                data = server.recv(65536)
                if not data:
                    break
                client.sendall(data)
            if client in ready:
                data = client.recv(65536)
                if not data:
                    break
                server.sendall(data)
                pending += data
                while True:
                    if not set_up:
                        if len(pending) < 12:
                            break
                        little = pending[0:1] == b"l"
                        names, datas = struct.unpack("<HH" if little else ">HH", pending[6:10])
                        size = 12 + (names + 3) // 4 * 4 + (datas + 3) // 4 * 4
                        if len(pending) < size:
                            break
                        pending = pending[size:]
                        set_up = True
                        continue
                    if len(pending) < 4:
                        break
                    (words,) = struct.unpack("<H" if little else ">H", pending[2:4])
                    if words == 0:
                        if len(pending) < 8:
                            break
                        (words,) = struct.unpack("<I" if little else ">I", pending[4:8])
                    if len(pending) < words * 4:
                        break
                    pending = pending[words * 4:]
                    with self.lock:
                        self.requests += 1

    def close(self):
        self.closing = True
        self.listener.close()
        os.unlink(self.path)
