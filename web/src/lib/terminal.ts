// The browser terminal's connection: the WebSocket to the panel's terminal route and what
// travels on it. Binary frames carry terminal bytes both ways; text frames from the
// browser carry {"type": "resize" | "close"}, text frames from the panel notices to show.

export interface Geometry {
  cols: number;
  rows: number;
}

export type TerminalStatus =
  | { kind: 'connecting' }
  | { kind: 'connected' }
  | { kind: 'error' }
  | { kind: 'closed'; code: number; reason: string };

export function statusText(s: TerminalStatus): string {
  switch (s.kind) {
    case 'connecting':
      return 'connecting…';
    case 'connected':
      return 'connected';
    case 'error':
      return 'websocket error';
    case 'closed':
      return `closed (${s.code}${s.reason ? `: ${s.reason}` : ''})`;
  }
}

// terminalUrl is the WebSocket address on the page's own host: wss under HTTPS.
export function terminalUrl(loc: Pick<Location, 'protocol' | 'host'>, accountId: number, g: Geometry): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  const q = new URLSearchParams({ cols: String(g.cols), rows: String(g.rows) });
  return `${scheme}//${loc.host}/api/accounts/${accountId}/terminal?${q}`;
}

// The part of a WebSocket the session uses, so tests can stand in for it.
export interface SocketLike {
  binaryType: BinaryType;
  readyState: number;
  onopen: ((ev: Event) => unknown) | null;
  onmessage: ((ev: MessageEvent) => unknown) | null;
  onerror: ((ev: Event) => unknown) | null;
  onclose: ((ev: CloseEvent) => unknown) | null;
  send(data: string | ArrayBufferLike | ArrayBufferView): void;
  close(code?: number, reason?: string): void;
}

const OPEN = 1;

export interface SessionHandlers {
  // Output to show: text as it is, bytes as terminal bytes.
  output(data: string | Uint8Array): void;
  status(s: TerminalStatus): void;
}

// TerminalSession speaks the terminal route's protocol over one socket.
export class TerminalSession {
  private readonly ws: SocketLike;
  private readonly encoder = new TextEncoder();
  private ended = false;

  constructor(url: string, h: SessionHandlers, open: (url: string) => SocketLike = (u) => new WebSocket(u)) {
    h.status({ kind: 'connecting' });
    this.ws = open(url);
    this.ws.binaryType = 'arraybuffer';
    this.ws.onopen = () => h.status({ kind: 'connected' });
    this.ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') h.output(ev.data);
      else h.output(new Uint8Array(ev.data as ArrayBuffer));
    };
    this.ws.onerror = () => {
      if (!this.ended) h.status({ kind: 'error' });
    };
    this.ws.onclose = (ev) => {
      this.ended = true;
      h.status({ kind: 'closed', code: ev.code, reason: ev.reason });
    };
  }

  get open(): boolean {
    return this.ws.readyState === OPEN;
  }

  // input sends a keystroke or a paste as one binary frame; nothing before the socket opens.
  input(text: string): void {
    if (this.open) this.ws.send(this.encoder.encode(text));
  }

  // resize tells the shell the new size; the size at start travels in the URL.
  resize(g: Geometry): void {
    if (this.open) this.ws.send(JSON.stringify({ type: 'resize', cols: g.cols, rows: g.rows }));
  }

  // close says goodbye to the shell, then closes the socket.
  close(): void {
    if (this.open) this.ws.send(JSON.stringify({ type: 'close' }));
    this.ended = true;
    this.ws.close();
  }
}
