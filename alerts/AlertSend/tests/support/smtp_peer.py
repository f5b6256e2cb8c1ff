#!/usr/bin/python3
"""SMTP peer of the alert tests on 127.0.0.1, port 0; prints "PORT <n>" once listening.

aiosmtpd mode (default): STARTTLS with --cert/--key, AUTH LOGIN with --user/--password
(--require-tls: AUTH only after TLS), every message saved as <out>/<n>.eml and reported on
stdout as one JSON line (from, to, subject, date, mime-version, body).
--script mode: a plain-socket server playing a bad or refusing server: --code CMD=NNN answers
NNN to CMD, --stall CMD waits forever at CMD, --close CMD closes at CMD, --long-ehlo sends a
100 KB multi-line EHLO reply, --crlf-mail-from puts CR LF inside the MAIL FROM reply.
Every command line received is appended to <out>/commands.log.
"""
import argparse, asyncio, base64, email, email.policy, json, os, socket, ssl, sys, threading, time


def save_and_report(out, count, raw):
    path = os.path.join(out, "%d.eml" % count)
    with open(path, "wb") as f:
        f.write(raw)
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    body = ""
    part = msg.get_body(preferencelist=("plain",)) if msg.is_multipart() else msg
    try:
        body = part.get_content() if part is not None else ""
    except Exception as e:  # a body the parser refuses is reported, not fatal
        body = "<unreadable: %s>" % e
    attachments = []
    if msg.is_multipart():
        for a in msg.iter_attachments():
            data = a.get_content()
            with open("%s-%s" % (path, os.path.basename(a.get_filename() or "part")), "wb") as f:
                f.write(data)
            attachments.append({"name": a.get_filename(), "size": len(data)})
    body = body.replace("\r\n", "\n")
    report = {"file": path, "from": str(msg.get("From", "")), "to": str(msg.get("To", "")),
              "subject": str(msg.get("Subject", "")), "date": str(msg.get("Date", "")),
              "mime": str(msg.get("MIME-Version", "")), "body": body,
              "attachments": attachments, "defects": str(len(msg.defects))}
    print(json.dumps(report), flush=True)


def run_aiosmtpd(a):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, SMTP

    count = [0]

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            count[0] += 1
            if not a.discard:
                save_and_report(a.out, count[0], envelope.original_content)
            elif count[0] % 1000 == 0:
                print("COUNT %d %.6f" % (count[0], time.time()), flush=True)
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login.decode() == a.user and auth_data.password.decode() == a.password
        with open(os.path.join(a.out, "auth.log"), "a") as f:
            f.write("%s tls=%s ok=%s\n" % (mechanism, session.ssl is not None, ok))
        return AuthResult(success=ok)

    tls = None
    if a.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(a.cert, a.key)
    kwargs = dict(tls_context=tls, require_starttls=False)
    if a.user:
        kwargs.update(authenticator=authenticator, auth_require_tls=a.require_tls,
                      auth_required=False)
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    controller = Controller(Handler(), hostname="127.0.0.1", port=port, **kwargs)
    controller.start()
    print("PORT %d" % port, flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


def run_script(a):
    codes = dict(c.split("=", 1) for c in a.code)
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    log = open(os.path.join(a.out, "commands.log"), "a")

    def step(conn, name, default):
        if a.stall == name:
            time.sleep(3600)
        if a.close == name:
            conn.close()
            return False
        conn.sendall((codes.get(name, default) + "\r\n").encode())
        return True

    def serve(conn):
        log.write("CONNECT\n")
        log.flush()
        f = conn.makefile("rb")
        if not step(conn, "GREETING", "220 scripted ready"):
            return
        in_data = False
        for raw in f:
            line = raw.decode("latin-1").rstrip("\r\n")
            log.write(line + "\n")
            log.flush()
            if in_data:
                if line == ".":
                    in_data = False
                    if not step(conn, "END", "250 queued"):
                        return
                continue
            cmd = line.split(" ", 1)[0].split(":", 1)[0].upper()
            if cmd == "EHLO" and a.long_ehlo and a.stall != "EHLO" and a.close != "EHLO":
                conn.sendall(b"".join(b"250-%s\r\n" % (b"x" * 98) for _ in range(1024)) +
                             b"250 OK\r\n")
                continue
            if cmd == "MAIL" and a.crlf_mail_from:
                conn.sendall(b"250 ok\r\nRCPT-injected\r\n")
                continue
            if cmd == "QUIT":
                conn.sendall(b"221 bye\r\n")
                break
            default = {"EHLO": "250 scripted", "HELO": "250 scripted", "MAIL": "250 ok",
                       "RCPT": "250 ok", "DATA": "354 go", "AUTH": "334 VXNlcm5hbWU6",
                       "STARTTLS": "454 no"}.get(cmd, "250 ok")
            if not step(conn, cmd, default):
                return
            if cmd == "DATA" and codes.get("DATA", "354").startswith("354"):
                in_data = True
        conn.close()

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--require-tls", action="store_true")
    p.add_argument("--discard", action="store_true")
    p.add_argument("--script", action="store_true")
    p.add_argument("--code", action="append", default=[])
    p.add_argument("--stall")
    p.add_argument("--close")
    p.add_argument("--long-ehlo", action="store_true")
    p.add_argument("--crlf-mail-from", action="store_true")
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    (run_script if a.script else run_aiosmtpd)(a)


if __name__ == "__main__":
    main()
