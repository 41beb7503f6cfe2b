import { describe, expect, it } from 'vitest';
import { statusText, TerminalSession, terminalUrl, type SocketLike, type TerminalStatus } from './terminal';

class FakeSocket implements SocketLike {
  binaryType: BinaryType = 'blob';
  readyState = 0;
  sent: (string | Uint8Array)[] = [];
  closed = false;
  onopen: SocketLike['onopen'] = null;
  onmessage: SocketLike['onmessage'] = null;
  onerror: SocketLike['onerror'] = null;
  onclose: SocketLike['onclose'] = null;
  constructor(readonly url: string) {}
  send(data: string | ArrayBufferLike | ArrayBufferView) {
    this.sent.push(typeof data === 'string' ? data : new Uint8Array(data as ArrayBuffer));
  }
  close() {
    this.closed = true;
  }
  open() {
    this.readyState = 1;
    this.onopen?.(new Event('open'));
  }
}

function start() {
  const out: (string | Uint8Array)[] = [];
  const states: TerminalStatus[] = [];
  let sock!: FakeSocket;
  const s = new TerminalSession('ws://h/x', { output: (d) => out.push(d), status: (st) => states.push(st) }, (u) => (sock = new FakeSocket(u)));
  return { s, sock, out, states };
}

describe('terminalUrl', () => {
  it('uses the page host, wss under https, and the fitted size', () => {
    expect(terminalUrl({ protocol: 'https:', host: 'panel.example:8443' }, 5, { cols: 120, rows: 40 })).toBe(
      'wss://panel.example:8443/api/accounts/5/terminal?cols=120&rows=40'
    );
    expect(terminalUrl({ protocol: 'http:', host: '127.0.0.1:8090' }, 5, { cols: 80, rows: 24 })).toMatch(/^ws:\/\//);
  });
});

describe('statusText', () => {
  it('words each state', () => {
    expect(statusText({ kind: 'connecting' })).toBe('connecting…');
    expect(statusText({ kind: 'error' })).toBe('websocket error');
    expect(statusText({ kind: 'closed', code: 1000, reason: 'closed' })).toBe('closed (1000: closed)');
    expect(statusText({ kind: 'closed', code: 1006, reason: '' })).toBe('closed (1006)');
  });
});

describe('TerminalSession', () => {
  it('sends nothing before the socket opens, then keystrokes as UTF-8 binary frames', () => {
    const { s, sock, states } = start();
    expect(sock.binaryType).toBe('arraybuffer');
    s.input('ls');
    s.resize({ cols: 100, rows: 30 });
    expect(sock.sent).toEqual([]);
    sock.open();
    expect(states.map((x) => x.kind)).toEqual(['connecting', 'connected']);
    s.input('é\r');
    s.resize({ cols: 100, rows: 30 });
    expect(sock.sent[0]).toEqual(new Uint8Array([0xc3, 0xa9, 0x0d]));
    expect(JSON.parse(sock.sent[1] as string)).toEqual({ type: 'resize', cols: 100, rows: 30 });
  });

  it('writes text frames as text and binary frames as bytes', () => {
    const { sock, out } = start();
    sock.open();
    sock.onmessage?.(new MessageEvent('message', { data: '\r\n[connection closed]\r\n' }));
    sock.onmessage?.(new MessageEvent('message', { data: new Uint8Array([104, 105]).buffer }));
    expect(out[0]).toBe('\r\n[connection closed]\r\n');
    expect(out[1]).toEqual(new Uint8Array([104, 105]));
  });

  it('says goodbye before closing, and reports the close', () => {
    const { s, sock, states } = start();
    sock.open();
    s.close();
    expect(JSON.parse(sock.sent.at(-1) as string)).toEqual({ type: 'close' });
    expect(sock.closed).toBe(true);
    sock.onerror?.(new Event('error'));
    sock.onclose?.({ code: 1000, reason: 'closed' } as CloseEvent);
    expect(states.at(-1)).toEqual({ kind: 'closed', code: 1000, reason: 'closed' });
    expect(states.some((x) => x.kind === 'error')).toBe(false);
  });
});
