# A pyftpdlib server on a free loopback port whose data connections are slowed
# to RATE bytes per second (pyftpdlib's ThrottledDTPHandler), so a download of a
# few MiB lasts long enough to be seen in progress. One user, USER with the
# password read from PASSFILE, rooted at ROOT. The bound port goes to PORTFILE.
# Usage: throttled_ftpd.py ROOT USER PASSFILE PORTFILE RATE
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main(root, user, passfile, portfile, rate):
    with open(passfile, encoding="utf-8") as f:
        password = f.read().strip()
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmw")
    dtp = ThrottledDTPHandler
    dtp.read_limit = rate
    dtp.write_limit = rate
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.dtp_handler = dtp
    handler.passive_ports = None
    server = FTPServer(("127.0.0.1", 0), handler)
    port = server.socket.getsockname()[1]
    with open(portfile + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(portfile + ".tmp", portfile)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit("usage: throttled_ftpd.py ROOT USER PASSFILE PORTFILE RATE")
    main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
