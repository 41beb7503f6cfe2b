// The signed-in account, held in memory only; the session itself is the
// HTTP-only cookie.
import { api, type Account } from './api';
import { endedCode } from './sessionEnd';

// Acting is who acts as whom while the session impersonates another account: the session's
// requests act as the target, and the audit log names the operator.
export interface Acting {
  operator: string;
  target: string;
}

// ended is why the session check found no session, where the panel says (a suspension):
// the frame sends the visit to the sign-in page with it.
export const session = $state<{ user: Account | null; loaded: boolean; acting: Acting | null; ended: string }>({
  user: null,
  loaded: false,
  acting: null,
  ended: ''
});

export async function loadSession(): Promise<void> {
  try {
    session.user = await api.auth.me();
    session.ended = '';
  } catch (err) {
    session.user = null;
    session.ended = endedCode(err);
  }
  session.loaded = true;
}

let first: Promise<void> | null = null;

// startSession asks for the session once per visit. It is started by the root
// layout's load, so the page's own first request runs beside it, not after it.
export function startSession(): Promise<void> {
  first ??= loadSession();
  return first;
}

// loadActing reads whether the session acts as another account; a failed read leaves it
// reading as not acting.
export async function loadActing(): Promise<void> {
  try {
    const s = await api.impersonate.status();
    session.acting = s.active ? { operator: s.operator?.username ?? '?', target: s.target?.username ?? '?' } : null;
  } catch {
    session.acting = null;
  }
}
