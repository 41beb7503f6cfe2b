// The signed-in account, held in memory only; the session itself is the
// HTTP-only cookie.
import { api, type Account } from './api';

export const session = $state<{ user: Account | null; loaded: boolean }>({
  user: null,
  loaded: false
});

export async function loadSession(): Promise<void> {
  try {
    session.user = await api.auth.me();
  } catch {
    session.user = null;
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
