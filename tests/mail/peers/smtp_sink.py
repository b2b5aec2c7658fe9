# A mail sink on python3-aiosmtpd for the interoperability tests. It listens on a
# free loopback port (bound to port 0), writes that port into PORTFILE and keeps
# every message exactly as received: OUTDIR/msgN.eml (the DATA bytes) and
# OUTDIR/msgN.env (the envelope: MAIL FROM, then one RCPT TO address per line).
import asyncio
import os
import sys

from aiosmtpd.smtp import SMTP


class Sink:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.outdir, "msg%d" % self.count)
        content = envelope.original_content or envelope.content
        with open(base + ".env.tmp", "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(envelope.mail_from + "\n")
            for r in envelope.rcpt_tos:
                f.write(r + "\n")
        with open(base + ".eml.tmp", "wb") as f:
            f.write(content)
        os.rename(base + ".env.tmp", base + ".env")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 Message accepted for delivery"


async def main(portfile, outdir):
    loop = asyncio.get_running_loop()
    sink = Sink(outdir)  # one numbering for every connection
    server = await loop.create_server(lambda: SMTP(sink, hostname="sink.test"), "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    with open(portfile + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(portfile + ".tmp", portfile)
    await server.serve_forever()


asyncio.run(main(sys.argv[1], sys.argv[2]))
