# Messages per second through one step of the mail pipeline, or through all of it, each on one
# connection as Postfix holds it: prints "<n> messages: <rate> messages/s" and what was checked.
#
#   pipeline_bench.py policy  N SOCKET LOGIN        end-of-data policy requests (postfwd)
#   pipeline_bench.py milter  N SOCKET              messages through a milter (rspamd, OpenDKIM)
#   pipeline_bench.py lmtp    N SOCKET RCPT MAILDIR LMTP deliveries into the Maildir (Dovecot)
#   pipeline_bench.py submit  N TAG MAILDIR [C]     authenticated submissions on 587 until the
#                                                   last lands in the Maildir (the whole pipeline),
#                                                   on C connections at once (1 if not given)
import os
import smtplib
import socket
import ssl
import statistics
import struct
import sys
import threading
import time

SENDER, RCPT = 'alice@example.test', 'bob@example.test'


def message(tag, i):
    return ('From: %s\r\nTo: %s\r\nSubject: %s-%d\r\nDate: Thu, 01 Jan 2026 00:00:00 +0000\r\n'
            'Message-ID: <%s-%d@example.test>\r\n\r\nbody %d\r\n' % (SENDER, RCPT, tag, i, tag, i, i))


def report(n, elapsed, note=''):
    print('%d messages: %.1f messages/s%s' % (n, n / elapsed, note))


def unix(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(path)
    return s


def recv_exact(s, n):
    buf = b''
    while len(buf) < n:
        got = s.recv(n - len(buf))
        if not got:
            raise EOFError('closed')
        buf += got
    return buf


def policy(n, path, login):
    s = unix(path)
    f = s.makefile('rb')
    t0 = time.time()
    answers = {}
    for i in range(n):
        req = ('request=smtpd_access_policy\nprotocol_state=END-OF-MESSAGE\nprotocol_name=ESMTP\n'
               'client_address=127.0.0.1\nclient_name=localhost\nreverse_client_name=localhost\n'
               'helo_name=localhost\nsender=%s\nrecipient=\nrecipient_count=1\nqueue_id=Q%d\n'
               'instance=i%d\nsize=300\nsasl_method=PLAIN\nsasl_username=%s\nsasl_sender=\n'
               'ccert_subject=\nccert_issuer=\nccert_fingerprint=\nencryption_protocol=TLSv1.3\n'
               'encryption_cipher=TLS_AES_256_GCM_SHA384\nencryption_keysize=256\netrn_domain=\n'
               'stress=\n\n' % (SENDER, i, i, login))
        s.sendall(req.encode())
        answer = b''
        while not answer.endswith(b'\n\n'):
            line = f.readline()
            if not line:
                raise EOFError('policy service closed the connection')
            answer += line
        action = answer.split(b'\n', 1)[0].decode()
        answers[action] = answers.get(action, 0) + 1
    report(n, time.time() - t0, ', answers %s' % answers)


# The milter protocol (version 6), as Postfix speaks it.
NOCONNECT, NOHELO, NOMAIL, NORCPT, NOBODY, NOHDRS, NOEOH = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40
NR_HDR, NODATA = 0x80, 0x200
NR_CONN, NR_HELO, NR_MAIL, NR_RCPT, NR_DATA, NR_EOH, NR_BODY = (0x1000, 0x2000, 0x4000, 0x8000, 0x10000,
                                                                0x40000, 0x80000)
FINAL = b'acrtdy'


class Milter:
    def __init__(self, path):
        self.s = unix(path)
        self.send(b'O', struct.pack('>III', 6, 0x1ff, 0x1fffff))
        cmd, data = self.recv()
        if cmd != b'O':
            raise RuntimeError('negotiation answered %r' % cmd)
        _, _, self.proto = struct.unpack('>III', data[:12])
        self.headers_added = 0

    def send(self, cmd, data=b''):
        self.s.sendall(struct.pack('>I', len(data) + 1) + cmd + data)

    def recv(self):
        size = struct.unpack('>I', recv_exact(self.s, 4))[0]
        data = recv_exact(self.s, size)
        return data[:1], data[1:]

    def macros(self, cmd, pairs):
        self.send(b'D', cmd + b''.join(k.encode() + b'\0' + v.encode() + b'\0' for k, v in pairs))

    # step sends one command unless the milter skips it; the verdict when it ended the message.
    def step(self, cmd, data, skip, noreply):
        if self.proto & skip:
            return None
        self.send(cmd, data)
        if self.proto & noreply:
            return None
        return self.answer()

    def answer(self):
        while True:
            cmd, _ = self.recv()
            if cmd in (b'h', b'i'):
                self.headers_added += 1
            elif cmd == b'p':
                continue
            elif cmd == b'c':
                return None
            if cmd in FINAL:
                return cmd

    def connect(self):
        self.macros(b'C', [('j', 'mail.example.test'), ('{daemon_name}', 'ORIGINATING'),
                           ('_', 'localhost [127.0.0.1]'), ('{client_addr}', '127.0.0.1'),
                           ('{client_name}', 'localhost')])
        self.step(b'C', b'localhost\x004' + struct.pack('>H', 45678) + b'127.0.0.1\0', NOCONNECT, NR_CONN)
        self.macros(b'H', [('{tls_version}', 'TLSv1.3')])
        self.step(b'H', b'localhost\0', NOHELO, NR_HELO)

    def message(self, i, text):
        qid = 'BENCH%dQ' % i
        self.macros(b'M', [('i', qid), ('{auth_type}', 'PLAIN'), ('{auth_authen}', SENDER),
                           ('{mail_addr}', SENDER)])
        verdict = self.step(b'M', b'<%s>\0' % SENDER.encode(), NOMAIL, NR_MAIL)
        if verdict is None:
            self.macros(b'R', [('{rcpt_addr}', RCPT)])
            verdict = self.step(b'R', b'<%s>\0' % RCPT.encode(), NORCPT, NR_RCPT)
        if verdict is None:
            self.macros(b'T', [('i', qid)])
            verdict = self.step(b'T', b'', NODATA, NR_DATA)
        head, body = text.split('\r\n\r\n', 1)
        for line in head.split('\r\n'):
            if verdict is not None:
                break
            name, value = line.split(': ', 1)
            verdict = self.step(b'L', name.encode() + b'\0' + value.encode() + b'\0', NOHDRS, NR_HDR)
        if verdict is None:
            verdict = self.step(b'N', b'', NOEOH, NR_EOH)
        if verdict is None:
            verdict = self.step(b'B', body.encode(), NOBODY, NR_BODY)
        if verdict is None:
            self.macros(b'E', [('i', qid)])
            self.send(b'E')
            verdict = self.answer()
        return verdict


def milter(n, path):
    m = Milter(path)
    verdicts = {}
    t0 = time.time()
    m.connect()
    for i in range(n):
        v = m.message(i, message('milter', i)).decode()
        verdicts[v] = verdicts.get(v, 0) + 1
    elapsed = time.time() - t0
    m.send(b'Q')
    report(n, elapsed, ', verdicts %s, %d headers added' % (verdicts, m.headers_added))


def lmtp(n, path, rcpt, maildir):
    # Pipelined as Postfix's LMTP client speaks it: MAIL, RCPT and DATA in one write, then the
    # message; two round trips a message.
    before = len(os.listdir(maildir + '/new'))
    s = unix(path)
    f = s.makefile('rb')

    def replies(count):
        codes = []
        while len(codes) < count:
            line = f.readline()
            if not line:
                raise EOFError('LMTP server closed the connection')
            if line[3:4] != b'-':
                codes.append(line[:3].decode())
        return codes

    replies(1)
    s.sendall(b'LHLO localhost\r\n')
    replies(1)
    t0 = time.time()
    for i in range(n):
        s.sendall(('MAIL FROM:<%s>\r\nRCPT TO:<%s>\r\nDATA\r\n' % (SENDER, rcpt)).encode())
        codes = replies(3)
        s.sendall(message('lmtp', i).encode() + b'.\r\n')
        codes += replies(1)
        if codes != ['250', '250', '354', '250']:
            raise RuntimeError('LMTP answered %s' % codes)
    elapsed = time.time() - t0
    s.sendall(b'QUIT\r\n')
    report(n, elapsed, ', %d new files' % (len(os.listdir(maildir + '/new')) - before))


def submit_on_one_connection(tag, numbers, ready, sent, failures):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    try:
        s = smtplib.SMTP('127.0.0.1', 587)
        s.starttls(context=ctx)
        s.login(SENDER, 'alice-secret')
    except (OSError, smtplib.SMTPException) as e:
        failures.append(repr(e))
        ready.abort()
        return
    try:
        ready.wait()
        for i in numbers:
            sent['%s-%d' % (tag, i)] = time.time()
            s.sendmail(SENDER, [RCPT], message(tag, i))
        s.quit()
    except (OSError, smtplib.SMTPException, threading.BrokenBarrierError) as e:
        failures.append(repr(e))


def submit(n, tag, maildir, connections='1'):
    # Every connection has logged in when the clock starts: only the messages are timed.
    connections = int(connections)
    sent, failures = {}, []
    ready = threading.Barrier(connections + 1)
    threads = [threading.Thread(target=submit_on_one_connection,
                                args=(tag, range(c, n, connections), ready, sent, failures))
               for c in range(connections)]
    for t in threads:
        t.start()
    try:
        ready.wait()
    except threading.BrokenBarrierError:
        pass
    t0 = time.time()
    for t in threads:
        t.join()
    if failures:
        print('submission failed: %s' % failures[0])
        sys.exit(1)
    arrived, seen = {}, set()
    deadline = time.time() + 180
    while len(arrived) < n and time.time() < deadline:
        for name in os.listdir(maildir + '/new'):
            path = maildir + '/new/' + name
            if path in seen:
                continue
            seen.add(path)
            for line in open(path, errors='replace'):
                if line.startswith('Subject: ' + tag + '-'):
                    arrived[line.split(' ', 1)[1].strip()] = os.stat(path).st_ctime
                    break
        time.sleep(0.02)
    if len(arrived) < n:
        print('only %d of %d arrived' % (len(arrived), n))
        sys.exit(1)
    median = statistics.median(arrived[k] - sent[k] for k in arrived)
    report(n, max(arrived.values()) - t0, ', median submit-to-Maildir %.3f s' % median)


if __name__ == '__main__':
    mode, count, args = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    {'policy': policy, 'milter': milter, 'lmtp': lmtp, 'submit': submit}[mode](count, *args)
